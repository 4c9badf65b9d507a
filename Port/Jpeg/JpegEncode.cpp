// The JPEG encoder on libjpeg-turbo: a destination that hands every filled
// buffer to the caller, and an error manager that returns to the caller
// instead of ending the process.
#include "Port/Jpeg/JpegEncode.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

constexpr size_t BUFFER_BYTES = 16384;

// mgr must stay the first member: libjpeg only keeps a pointer to it, and the callbacks cast that
// pointer back to the whole struct.
struct Destination {
    jpeg_destination_mgr mgr;
    FJpegAppend append;
    void* context;
    JOCTET buffer[BUFFER_BYTES];
};

struct ErrorManager {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void DestInit(j_compress_ptr cinfo) {
    Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->mgr.next_output_byte = d->buffer;
    d->mgr.free_in_buffer = BUFFER_BYTES;
}

boolean DestEmpty(j_compress_ptr cinfo) {
    // Called with the whole buffer full, whatever free_in_buffer says.
    Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->append(d->context, d->buffer, BUFFER_BYTES);
    d->mgr.next_output_byte = d->buffer;
    d->mgr.free_in_buffer = BUFFER_BYTES;
    // TRUE reports the buffer as emptied; FALSE would make the library suspend output.
    return TRUE;
}

// Runs from jpeg_finish_compress and passes on the last partial buffer: a 40000-byte image leaves
// as two blocks of 16384 and one of 7232 here. A failed encode never gets this far, though append
// may already have received earlier blocks.
void DestTerm(j_compress_ptr cinfo) {
    Destination* d = reinterpret_cast<Destination*>(cinfo->dest);
    const size_t used = BUFFER_BYTES - d->mgr.free_in_buffer;
    if (used)
        d->append(d->context, d->buffer, used);
}

// The library does not expect error_exit to return, so control jumps back to the setjmp in Encode.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OutputMessage(j_common_ptr) {}

// Everything with a destructor or that must survive the jump lives outside
// the function that calls setjmp.
bool Encode(jpeg_compress_struct* cinfo, ErrorManager* err, Destination* dest, const byte* pixels, u32 width,
            u32 height, u32 stride, int quality) {
    // Zero on the direct call; 1 when ErrorExit jumps here, and the library's memory is then
    // released.
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    cinfo->dest = &dest->mgr;
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 4;
    cinfo->in_color_space = JCS_EXT_BGRX;
    // The defaults depend on in_color_space, so it is set first; quality follows because the
    // defaults would overwrite it.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        // Widened to size_t because rows times stride can pass 32 bits: 65500 rows of 262000 bytes
        // is about 17 GB.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(cinfo->next_scanline) * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

}  // namespace

bool JpegEncodeBgrx(const byte* pixels, u32 width, u32 height, u32 stride, int quality, FJpegAppend append,
                    void* context) {
    // A stride above width * 4 is accepted, so rows may carry padding.
    if (!pixels || !width || !height || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION || !append ||
        stride < u64(width) * 4)
        return false;
    static_assert(sizeof(JSAMPLE) == 1, "8-bit samples");
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = ErrorExit;
    err.mgr.output_message = OutputMessage;
    Destination* dest = new Destination;
    dest->mgr.init_destination = DestInit;
    dest->mgr.empty_output_buffer = DestEmpty;
    dest->mgr.term_destination = DestTerm;
    dest->append = append;
    dest->context = context;
    const bool ok = Encode(&cinfo, &err, dest, pixels, width, height, stride, quality < 0 ? 0 : quality > 100 ? 100 : quality);
    // Reached on success and failure alike, since the error jump lands inside Encode.
    delete dest;
    return ok;
}
