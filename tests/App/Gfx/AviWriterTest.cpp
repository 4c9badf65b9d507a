// Frame capture: files from the AVI writer read back by an independent
// reader (libavformat) with their frame count, size, rate and pixels;
// segment names, roll-over with a small limit, roll-overs that fail (full
// disk, missing folder, a folder in the segment's place), refused sizes and
// names, and two threads writing into one writer.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "App/Gfx/AviWriter.h"
#include "Core/Basics/Path.h"
#include "Support/TestSupport.h"

namespace {

struct CReadBack {
    bool ok = false;
    int width = 0, height = 0;
    AVRational rate{0, 1};
    AVCodecID codec = AV_CODEC_ID_NONE;
    std::vector<std::string> frames;
};

CReadBack ReadAvi(const std::string& path) {
    CReadBack out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        AVStream* stream = format->streams[0];
        out.width = stream->codecpar->width;
        out.height = stream->codecpar->height;
        out.rate = stream->r_frame_rate;
        out.codec = stream->codecpar->codec_id;
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            out.frames.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        out.ok = true;
    }
    avformat_close_input(&format);
    return out;
}

class AviWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zx_avi_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string m_dir;
};

// A 3 x 2 BGRA image whose bytes tell frame, row, column and channel apart.
std::vector<u8> Image(u8 frame) {
    std::vector<u8> pixels(3 * 2 * 4);
    for (u32 y = 0; y < 2; ++y)
        for (u32 x = 0; x < 3; ++x)
            for (u32 c = 0; c < 4; ++c)
                pixels[(y * 3 + x) * 4 + c] = u8(frame * 64 + y * 16 + x * 4 + c);
    return pixels;
}

// The same as a bottom-up 24-bit frame: the bottom row first, no alpha,
// each row of 9 bytes made 12 with zeros.
std::string Frame(u8 frame) {
    std::string out;
    for (int y = 1; y >= 0; --y) {
        for (u32 x = 0; x < 3; ++x)
            for (u32 c = 0; c < 3; ++c)
                out += char(frame * 64 + y * 16 + x * 4 + c);
        out += std::string(3, '\0');
    }
    return out;
}

// The first frame decoded by libavcodec as a reader of the file: BGR24
// pixels, top row first, each row only its 3 x width bytes.
std::string Decoded(const std::string& path) {
    std::string out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        if (avcodec_parameters_to_context(context, format->streams[0]->codecpar) >= 0 &&
            avcodec_open2(context, codec, nullptr) >= 0 && av_read_frame(format, packet) >= 0 &&
            avcodec_send_packet(context, packet) >= 0 && avcodec_receive_frame(context, frame) >= 0 &&
            frame->format == AV_PIX_FMT_BGR24) {
            for (int y = 0; y < frame->height; ++y)
                out.append(reinterpret_cast<const char*>(frame->data[0] + y * frame->linesize[0]), 3 * frame->width);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    avformat_close_input(&format);
    return out;
}

u32 Le(const std::string& bytes, size_t at, size_t size) {
    u32 v = 0;
    for (size_t i = 0; i < size && at + i < bytes.size(); ++i)
        v |= u32(u8(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

TEST_F(AviWriterTest, FramesReadBackWithSizeRateAndPixels) {
    CAviWriter writer;
    ASSERT_TRUE(writer.Begin((m_dir + "/take.avi").c_str(), 25.0f, 3, 2));
    for (u8 f = 0; f < 3; ++f) {
        std::vector<u8> image = Image(f);
        EXPECT_TRUE(writer.WriteImage(image.data(), 3, 2, 12));
    }
    writer.End();
    CReadBack back = ReadAvi(m_dir + "/take.01.avi");
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.codec, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(av_cmp_q(back.rate, AVRational{25, 1}), 0) << back.rate.num << "/" << back.rate.den;
    ASSERT_EQ(back.frames.size(), 3u);
    for (u8 f = 0; f < 3; ++f)
        EXPECT_EQ(back.frames[f], Frame(f)) << int(f);
    // Decoded, the rows are the image's: top first, alpha dropped.
    std::string expected;
    std::vector<u8> first = Image(0);
    for (u32 i = 0; i < first.size(); ++i)
        if (i % 4 != 3)
            expected += char(first[i]);
    EXPECT_EQ(Decoded(m_dir + "/take.01.avi"), expected);
}

TEST_F(AviWriterTest, ImagesOfAnotherSizeAreReadOnlyInside) {
    CTestErrorLog log;
    CAviWriter writer;
    ASSERT_TRUE(writer.Begin((m_dir + "/odd").c_str(), 30.0f, 3, 2));
    std::vector<u8> small = {1, 2, 3, 4};  // one pixel, pitch 4
    EXPECT_TRUE(writer.WriteImage(small.data(), 1, 1, 4));
    // Said in one line.
    EXPECT_TRUE(log.Has("AviWriter.writeFrame: an image of 1 x 1 in a take of 3 x 2 is drawn at its top left"))
        << log.All();
    writer.End();
    CReadBack back = ReadAvi(m_dir + "/odd.01.avi");
    ASSERT_EQ(back.frames.size(), 1u);
    // The image's one row is the frame's top row, stored last.
    EXPECT_EQ(back.frames[0], std::string(12, '\0') + std::string("\1\2\3", 3) + std::string(9, '\0'));
}

TEST_F(AviWriterTest, SegmentNames) {
    std::string sub = m_dir + "/my.dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const struct {
        std::string given, written;
    } cases[] = {
        {m_dir + "/take.avi", m_dir + "/take.01.avi"},
        {m_dir + "/take", m_dir + "/take.01.avi"},
        {sub + "/take", sub + "/take.01.avi"},
        {m_dir + "/\xc3\xa9t\xc3\xa9.avi", m_dir + "/\xc3\xa9t\xc3\xa9.01.avi"},
    };
    for (const auto& c : cases) {
        CAviWriter writer;
        ASSERT_TRUE(writer.Begin(c.given.c_str(), 10.0f, 4, 4)) << c.given;
        writer.End();
        EXPECT_EQ(access(c.written.c_str(), F_OK), 0) << c.written;
        EXPECT_TRUE(ReadAvi(c.written).ok) << c.written;
    }
    CAviWriter writer;
    EXPECT_FALSE(writer.Begin((m_dir + "/missing/take.avi").c_str(), 10.0f, 4, 4));
    EXPECT_FALSE(writer.IsOpen());
}

TEST_F(AviWriterTest, SegmentsRollOverAndEachCarriesTheFrameSize) {
    CAviWriter writer;
    writer.segmentLimit = 2 * 24;  // two frames of 3 x 2
    ASSERT_TRUE(writer.Begin((m_dir + "/roll.avi").c_str(), 50.0f, 3, 2));
    for (u8 f = 0; f < 5; ++f) {
        std::vector<u8> image = Image(f);
        EXPECT_TRUE(writer.WriteImage(image.data(), 3, 2, 12)) << int(f);
    }
    EXPECT_EQ(writer.Segment(), 3u);
    EXPECT_EQ(writer.FrameIndex(), 1u);  // frames of each segment count from 0
    writer.End();
    const u32 counts[] = {2, 2, 1};
    u8 next = 0;
    for (u32 s = 0; s < 3; ++s) {
        std::string name = m_dir + "/roll.0" + std::to_string(s + 1) + ".avi";
        CReadBack back = ReadAvi(name);
        ASSERT_TRUE(back.ok) << name;
        EXPECT_EQ(back.width, 3) << name;
        EXPECT_EQ(back.height, 2) << name;
        ASSERT_EQ(back.frames.size(), counts[s]) << name;
        for (const std::string& frame : back.frames)
            EXPECT_EQ(frame, Frame(next++)) << name;
        // The headers as written: main header frames, size; stream header
        // scale, rate, length, suggested buffer and frame rectangle.
        std::string bytes = TestReadFile(name);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(Le(bytes, 4, 4), bytes.size() - 8);
        EXPECT_EQ(Le(bytes, 48, 4), counts[s]);
        EXPECT_EQ(Le(bytes, 64, 4), 3u);
        EXPECT_EQ(Le(bytes, 68, 4), 2u);
        EXPECT_EQ(bytes.substr(108, 8), "vidsDIB ");
        EXPECT_EQ(Le(bytes, 128, 4), 10000u);
        EXPECT_EQ(Le(bytes, 132, 4), 500000u);
        EXPECT_EQ(Le(bytes, 140, 4), counts[s]);
        EXPECT_EQ(Le(bytes, 144, 4), 24u);
        EXPECT_EQ(Le(bytes, 156, 2), 0u);
        EXPECT_EQ(Le(bytes, 158, 2), 0u);
        EXPECT_EQ(Le(bytes, 160, 2), 3u);
        EXPECT_EQ(Le(bytes, 162, 2), 2u);
        // The format: 3 x 2, bottom-up, 24 bits, rows padded to 12 bytes.
        EXPECT_EQ(bytes.substr(164, 4), "strf");
        EXPECT_EQ(Le(bytes, 176, 4), 3u);
        EXPECT_EQ(Le(bytes, 180, 4), 2u);
        EXPECT_EQ(Le(bytes, 186, 2), 24u);
        EXPECT_EQ(Le(bytes, 192, 4), 24u);
    }
    EXPECT_NE(access((m_dir + "/roll.04.avi").c_str(), F_OK), 0);
}

TEST_F(AviWriterTest, RefusedSizesAndFramesWithoutOutput) {
    CAviWriter writer;
    std::vector<u8> frame(24);
    EXPECT_FALSE(writer.WriteFrame(frame.data()));  // before begin
    const struct {
        u32 width, height;
    } refused[] = {{65536, 65536}, {40000, 1}, {1, 40000}, {30000, 30000}};
    for (const auto& r : refused) {
        EXPECT_FALSE(writer.Begin((m_dir + "/big.avi").c_str(), 30.0f, r.width, r.height)) << r.width;
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_FALSE(writer.WriteFrame(frame.data()));
    }
    EXPECT_FALSE(writer.Begin((m_dir + "/rate.avi").c_str(), 0.0f, 3, 2));
    EXPECT_FALSE(writer.Begin((m_dir + "/codec.avi").c_str(), 30.0f, 3, 2, AviFourCC('X', 'V', 'I', 'D')));
    // The old "ask the user" codec writes uncompressed frames.
    EXPECT_TRUE(writer.Begin((m_dir + "/ask.avi").c_str(), 30.0f, 3, 2, AVI_WRITER_CODEC_ASK));
    EXPECT_TRUE(writer.WriteFrame(frame.data()));
    writer.End();
    EXPECT_FALSE(writer.WriteFrame(frame.data()));  // after end
    EXPECT_EQ(ReadAvi(m_dir + "/ask.01.avi").frames.size(), 1u);
    // A frame size of 0 opens the file and writes nothing.
    EXPECT_TRUE(writer.Begin((m_dir + "/empty.avi").c_str(), 30.0f, 0, 0));
    EXPECT_FALSE(writer.WriteFrame(frame.data()));
    writer.End();
}

TEST_F(AviWriterTest, TwoThreadsWriteIntoOneWriter) {
    CAviWriter writer;
    writer.segmentLimit = 7 * 24;
    ASSERT_TRUE(writer.Begin((m_dir + "/threads.avi").c_str(), 25.0f, 3, 2));
    auto run = [&writer](u8 f) {
        std::vector<u8> image = Image(f);
        for (int i = 0; i < 100; ++i)
            writer.WriteImage(image.data(), 3, 2, 12);
    };
    std::thread a(run, 1), b(run, 2);
    a.join();
    b.join();
    writer.End();
    size_t total = 0;
    for (u32 s = 1; s <= writer.Segment(); ++s) {
        char name[32];
        std::snprintf(name, sizeof(name), "/threads.%02u.avi", s);
        CReadBack back = ReadAvi(m_dir + name);
        ASSERT_TRUE(back.ok) << name;
        for (const std::string& frame : back.frames)
            EXPECT_TRUE(frame == Frame(1) || frame == Frame(2)) << name;
        total += back.frames.size();
    }
    EXPECT_EQ(total, 200u);
}

TEST_F(AviWriterTest, TheSegmentLimitHoldsForTheFrameAboutToBeWritten) {
    // 49 bytes take two frames of 24, not three: a segment never grows past
    // the limit, except by a single frame larger than the limit on its own.
    CAviWriter writer;
    writer.segmentLimit = 2 * 24 + 1;
    ASSERT_TRUE(writer.Begin((m_dir + "/limit.avi").c_str(), 10.0f, 3, 2));
    for (u8 f = 0; f < 5; ++f) {
        std::vector<u8> image = Image(f);
        EXPECT_TRUE(writer.WriteImage(image.data(), 3, 2, 12)) << int(f);
    }
    writer.End();
    const size_t counts[] = {2, 2, 1};
    for (u32 s = 0; s < 3; ++s) {
        std::string name = m_dir + "/limit.0" + std::to_string(s + 1) + ".avi";
        EXPECT_EQ(ReadAvi(name).frames.size(), counts[s]) << name;
    }
}

// A roll-over that cannot open its segment closes the output; the next begin
// with a larger frame works on a buffer of its own size (a stale buffer of
// the old size was written past: a heap overflow).
TEST_F(AviWriterTest, AFailedRollOverLeavesTheNextBeginWhole) {
    enum { FOLDER_IN_THE_WAY, FOLDER_GONE, DISK_FULL };
    for (int how : {FOLDER_IN_THE_WAY, FOLDER_GONE, DISK_FULL}) {
        SCOPED_TRACE(how);
        std::string dir = m_dir + "/take" + std::to_string(how);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::unique_ptr<CTestTmpfs> tmpfs;
        if (how == DISK_FULL) {
            tmpfs.reset(new CTestTmpfs(dir, "64k"));
            if (!tmpfs->Mounted())
                continue;  // no right to mount: the other two cases still run
        }
        CAviWriter writer;
        writer.segmentLimit = 24;  // one 3 x 2 frame per segment
        ASSERT_TRUE(writer.Begin((dir + "/cut.avi").c_str(), 10.0f, 3, 2));
        std::vector<u8> image = Image(1);
        ASSERT_TRUE(writer.WriteImage(image.data(), 3, 2, 12));
        if (how == FOLDER_IN_THE_WAY) {
            ASSERT_EQ(mkdir((dir + "/cut.02.avi").c_str(), 0755), 0);
        } else if (how == FOLDER_GONE) {
            ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
        } else {
            std::system(("dd if=/dev/zero of='" + dir + "/fill' bs=4k 2>/dev/null").c_str());
        }
        bool failed = false;
        for (int i = 0; i < 64 && !failed; ++i)
            failed = !writer.WriteImage(image.data(), 3, 2, 12);
        EXPECT_TRUE(failed);
        if (how != DISK_FULL) {
            EXPECT_FALSE(writer.IsOpen());
        }

        // A larger frame next, in a folder that works.
        std::vector<u8> big(64 * 48 * 4);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = u8(i * 7);
        writer.segmentLimit = AVI_WRITER_SEGMENT_BYTES;
        ASSERT_TRUE(writer.Begin((m_dir + "/big" + std::to_string(how) + ".avi").c_str(), 10.0f, 64, 48));
        EXPECT_TRUE(writer.WriteImage(big.data(), 64, 48, 64 * 4));
        writer.End();
        CReadBack back = ReadAvi(m_dir + "/big" + std::to_string(how) + ".01.avi");
        ASSERT_EQ(back.frames.size(), 1u);
        ASSERT_EQ(back.frames[0].size(), 64u * 48 * 3);
        // The bottom row first; the first pixel of the image is the first
        // pixel of the last row.
        size_t last = size_t(47) * 64 * 3;
        EXPECT_EQ(u8(back.frames[0][last]), big[0]);
        EXPECT_EQ(u8(back.frames[0][last + 2]), big[2]);
    }
}

TEST_F(AviWriterTest, NamesLongerThanTheBufferAreRefused) {
    CTestErrorLog log;
    CAviWriter writer;
    // A name of 260 bytes would have been cut: refused.
    std::string tooLong = m_dir + "/" + std::string(AVI_WRITER_NAME_CHARS - 1 - m_dir.size() - 1, 'n') + "x.avi";
    EXPECT_FALSE(writer.Begin(tooLong.c_str(), 10.0f, 3, 2));
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_TRUE(log.Has("longer than")) << log.All();
    // A segment name ("<name>.01.avi") fits the engine's path buffer of
    // PATH_MAX_CHARS with its terminator, as every saved file's name does.
    const std::string fitsBase = m_dir + "/" + std::string(PATH_MAX_CHARS - 1 - 7 - m_dir.size() - 1, 'n');
    EXPECT_FALSE(writer.Begin((fitsBase + "m.avi").c_str(), 10.0f, 3, 2));
    EXPECT_TRUE(log.Has("' is longer than 259 characters")) << log.All();
    int code = 0;
    EXPECT_EQ(TestShell("ls '" + m_dir + "' | wc -l", &code), "0\n");  // nothing under a cut name
    EXPECT_TRUE(writer.Begin((fitsBase + ".avi").c_str(), 10.0f, 3, 2));
    EXPECT_TRUE(writer.End());
    EXPECT_EQ(ReadAvi(fitsBase + ".01.avi").frames.size(), 0u);
}

namespace {

// Runs body in a child process whose files may not grow past limit bytes:
// a full disk as the writer meets it (the write fails; the limit's signal
// is ignored, as a full disk sends none). The child's exit code.
int AviRunWithFileLimit(u64 limit, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{rlim_t(limit), rlim_t(limit)};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0)
            _exit(250);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the file's own structure says: the RIFF size against the file's, the
// main header's frame count and size, and the index entries, each checked
// against the chunk it points at.
struct CAviLayout {
    bool riffSizeMatches = false;
    u32 headerFrames = 0, width = 0, height = 0;
    u32 indexEntries = 0;
    bool indexPointsAtFrames = false;
};

CAviLayout AviParse(const std::string& bytes) {
    CAviLayout out;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "AVI "))
        return out;
    out.riffSizeMatches = Le(bytes, 4, 4) + 8 == bytes.size();
    size_t movi = 0, at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const u32 size = Le(bytes, at + 4, 4);
        if (id == "LIST" && bytes.compare(at + 8, 4, "hdrl") == 0 && bytes.compare(at + 12, 4, "avih") == 0) {
            out.headerFrames = Le(bytes, at + 20 + 16, 4);
            out.width = Le(bytes, at + 20 + 32, 4);
            out.height = Le(bytes, at + 20 + 36, 4);
        } else if (id == "LIST" && bytes.compare(at + 8, 4, "movi") == 0) {
            movi = at + 8;
        } else if (id == "idx1") {
            out.indexEntries = size / 16;
            out.indexPointsAtFrames = movi != 0;
            for (u32 i = 0; i < out.indexEntries; ++i) {
                const size_t chunk = movi + Le(bytes, at + 8 + 16 * i + 8, 4);
                const u32 frameBytes = Le(bytes, at + 8 + 16 * i + 12, 4);
                if (chunk + 8 + frameBytes > bytes.size() || bytes.compare(chunk, 4, "00db") ||
                    Le(bytes, chunk + 4, 4) != frameBytes)
                    out.indexPointsAtFrames = false;
            }
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

}  // namespace

// A disk that fills while an AVI file is written: the frames that do not fit
// fail, and the file keeps what fitted as a readable AVI whose header and
// index tell its frames. Where the index itself no longer fits, the last
// frames make room for it. (The writer of takes does not put such a file in
// place: see the next test.)
TEST_F(AviWriterTest, AFullDiskLeavesAReadableFileOfTheFramesThatFit) {
    constexpr u32 W = 64, H = 48;
    constexpr u64 CHUNK = 8 + u64(W) * 3 * H;
    CAviStreamInfo info;
    info.scale = 10000;
    info.rate = 100000;
    info.suggestedBufferSize = u32(AviRowBytes(W) * H);
    info.frameRight = i16(W);
    info.frameBottom = i16(H);
    CAviBitmapInfoHeader format{};
    format.size = sizeof(format);
    format.width = i32(W);
    format.height = i32(H);
    format.planes = 1;
    format.bitCount = 24;
    format.sizeImage = u32(AviRowBytes(W) * H);
    // The header's size: a file of no frames, closed.
    {
        CAviFile probe;
        ASSERT_TRUE(probe.Create((m_dir + "/probe.avi").c_str(), info));
        ASSERT_TRUE(probe.SetFormat(format));
        ASSERT_TRUE(probe.Close());
    }
    const u64 header = TestReadFile(m_dir + "/probe.avi").size() - 8;  // less the empty index
    struct Case {
        const char* name;
        u64 limit;
        u32 framesWritten;  // WriteFrame calls that succeed (of 6)
        bool closeOk;
        u32 framesKept;
    } cases[] = {
        {"room for the index", header + 3 * CHUNK + 2000, 3, true, 3},
        {"no room for the index", header + 3 * CHUNK + 20, 3, false, 2},
        {"everything fits", header + 6 * CHUNK + 8 + 6 * 16, 6, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir + "/full" + std::to_string(&c - cases) + ".avi";
        const int code = AviRunWithFileLimit(c.limit, [&] {
            CAviFile file;
            if (!file.Create(path.c_str(), info) || !file.SetFormat(format))
                return 200;
            std::vector<u8> frame(format.sizeImage);
            int mask = 0;
            for (int f = 0; f < 6; ++f) {
                for (size_t i = 0; i < frame.size(); ++i)
                    frame[i] = u8(i + f * 31);
                if (file.WriteFrame(frame.data(), u32(frame.size())))
                    mask |= 1 << f;
            }
            if (file.Close())
                mask |= 64;
            return file.Readable() ? mask : 201;
        });
        ASSERT_LT(code, 200) << code;
        EXPECT_EQ(code & 63, (1 << c.framesWritten) - 1);
        EXPECT_EQ((code & 64) != 0, c.closeOk);
        const std::string bytes = TestReadFile(path);
        const CAviLayout layout = AviParse(bytes);
        EXPECT_TRUE(layout.riffSizeMatches);
        EXPECT_EQ(layout.width, W);
        EXPECT_EQ(layout.height, H);
        EXPECT_EQ(layout.headerFrames, c.framesKept);
        EXPECT_EQ(layout.indexEntries, c.framesKept);
        EXPECT_TRUE(layout.indexPointsAtFrames);
        CReadBack back = ReadAvi(path);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.frames.size(), c.framesKept);
        EXPECT_EQ(back.width, int(W));
    }
    // A begin that cannot even write the header leaves no file.
    const int code = AviRunWithFileLimit(64, [&] {
        CAviWriter writer;
        return writer.Begin((m_dir + "/none.avi").c_str(), 10.0f, W, H) ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    struct stat st;
    EXPECT_NE(stat((m_dir + "/none.01.avi").c_str(), &st), 0);
}

// A take that loses frames to a full disk, or its second segment (a folder
// in its place), ends False and leaves the older take (every segment of it)
// as it was, with no file of its own left; each lost frame's line names that
// frame by its number in the take. A take where everything fits replaces the
// older one.
TEST_F(AviWriterTest, ATakeThatLosesFramesLeavesTheOlderTake) {
    constexpr u32 W = 64, H = 48;
    constexpr u64 FRAME = u64(W) * 3 * H;
    struct Case {
        const char* name;
        u64 segmentLimit;
        u64 limit;        // the file-size limit
        u32 frames;       // given
        u32 firstLost;    // 0: none lost
        bool secondIsFolder;
    } cases[] = {
        {"one segment, frames 4 to 8 lost", AVI_WRITER_SEGMENT_BYTES, 4 * FRAME, 8, 4, false},
        {"two segments, the second cannot be made", 4 * FRAME, 0, 8, 5, true},
        {"two segments, nothing lost", 4 * FRAME, 0, 8, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = m_dir + "/case" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (c.secondIsFolder) {
            ASSERT_EQ(mkdir((dir + "/take.02.avi").c_str(), 0755), 0);
        }
        for (const char* segment : {"/take.01.avi", "/take.02.avi"}) {
            if (c.secondIsFolder && segment[7] == '2')
                continue;
            std::FILE* f = std::fopen((dir + segment).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("older take", f);
            std::fclose(f);
        }
        const int code = AviRunWithFileLimit(c.limit ? c.limit : ~u64(0) >> 2, [&] {
            CTestErrorLog log;
            CAviWriter writer;
            writer.segmentLimit = c.segmentLimit;
            if (!writer.Begin((dir + "/take.avi").c_str(), 10.0f, W, H))
                return 200;
            std::vector<u8> image(W * H * 4, 7);
            u32 written = 0;
            for (u32 f = 0; f < c.frames; ++f)
                written += writer.WriteImage(image.data(), W, H, W * 4) ? 1 : 0;
            const bool ended = writer.End();
            if (ended != !c.firstLost)
                return 201;
            if (!c.firstLost)
                return written == c.frames ? 0 : 202;
            if (c.secondIsFolder) {
                if (!log.Has("the next segment '" + dir + "/take.02.avi' cannot be written (frame 5 of the take)") ||
                    !log.Has("is not whole (a segment could not be completed)"))
                    return 203;
                return written == c.firstLost - 1 ? 0 : 205;
            }
            // Each lost frame is named by its own number.
            for (u32 f = c.firstLost; f <= c.frames; ++f)
                if (!log.Has("frame " + std::to_string(f) + " of the take could not be written"))
                    return 203;
            if (!log.Has("is not whole (" + std::to_string(c.frames - c.firstLost + 1) + " of its " +
                         std::to_string(c.frames) + " frames could not be written, the first was frame " +
                         std::to_string(c.firstLost) + ")"))
                return 204;
            return written == c.firstLost - 1 ? 0 : 205;
        });
        EXPECT_EQ(code, 0);
        int shell = 0;
        EXPECT_EQ(TestShell("ls -A '" + dir + "'", &shell), "take.01.avi\ntake.02.avi\n");
        if (c.firstLost) {
            EXPECT_TRUE(TestReadFile(dir + "/take.01.avi") == "older take");
            EXPECT_TRUE(c.secondIsFolder || TestReadFile(dir + "/take.02.avi") == "older take");
        } else {
            EXPECT_EQ(ReadAvi(dir + "/take.01.avi").frames.size(), 4u);
            EXPECT_EQ(ReadAvi(dir + "/take.02.avi").frames.size(), 4u);
        }
    }
}

// Each segment is written under a temporary name and put in place when it
// closes: an older capture of the name stays whole while a take runs, and a
// take that fails before its segment is readable (here: its headers meet a
// full disk) leaves the older capture as it was. No temporary file remains.
TEST_F(AviWriterTest, AnOlderCaptureStaysUntilTheNewSegmentIsComplete) {
    const std::string old = m_dir + "/take.01.avi";
    {
        std::FILE* f = std::fopen(old.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("older capture", f);
        std::fclose(f);
    }
    // The take fails at its first write.
    const int code = AviRunWithFileLimit(64, [&] {
        CTestErrorLog log;
        CAviWriter writer;
        if (writer.Begin((m_dir + "/take.avi").c_str(), 10.0f, 3, 2))
            return 1;
        return log.Has("take.01.avi' did open for writing") ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TestReadFile(old), "older capture");
    // A take that works: the older file stays until the segment closes.
    CAviWriter writer;
    ASSERT_TRUE(writer.Begin((m_dir + "/take.avi").c_str(), 10.0f, 3, 2));
    std::vector<u8> image = Image(3);
    ASSERT_TRUE(writer.WriteImage(image.data(), 3, 2, 12));
    EXPECT_EQ(TestReadFile(old), "older capture");
    EXPECT_TRUE(writer.End());
    EXPECT_EQ(ReadAvi(old).frames.size(), 1u);
    int shell = 0;
    EXPECT_EQ(TestShell("ls -A '" + m_dir + "'", &shell), "take.01.avi\n");
}

// A segment name that is a pipe (or a link to one), a folder or in a place
// that cannot be written is refused at once with a line naming it; the pipe
// stays a pipe.
TEST_F(AviWriterTest, TargetsThatAreNoRegularFilesAreRefusedWithALine) {
    ASSERT_EQ(mkfifo((m_dir + "/fifo.01.avi").c_str(), 0644), 0);
    ASSERT_EQ(symlink((m_dir + "/fifo.01.avi").c_str(), (m_dir + "/link.01.avi").c_str()), 0);
    ASSERT_EQ(mkdir((m_dir + "/folder.01.avi").c_str(), 0755), 0);
    const struct {
        std::string name;
        const char* line;
    } cases[] = {
        {m_dir + "/fifo.avi", "fifo.01.avi': it is not a regular file"},
        {m_dir + "/link.avi", "fifo.01.avi': it is not a regular file"},
        {m_dir + "/folder.avi", "folder.01.avi': Is a directory"},
        {"/proc/zx-capture.avi", "Cannot save '/proc/zx-capture.01.avi'"},  // a file system without new files
    };
    for (const auto& c : cases) {
        CTestErrorLog log;
        CAviWriter writer;
        EXPECT_FALSE(writer.Begin(c.name.c_str(), 10.0f, 3, 2)) << c.name;
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_TRUE(log.Has(c.line)) << c.name << ": " << log.All();
    }
    struct stat st;
    ASSERT_EQ(lstat((m_dir + "/fifo.01.avi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The other refusals of begin say why too.
    const struct {
        u32 width;
        float fps;
        u32 codec;
        const char* line;
    } refused[] = {
        {40000, 10.0f, 0, "does not fit the format"},
        {3, 0.0f, 0, "no rate the format keeps"},
        {3, 10.0f, AviFourCC('X', 'V', 'I', 'D'), "is not available"},
    };
    for (const auto& r : refused) {
        CTestErrorLog log;
        CAviWriter writer;
        EXPECT_FALSE(writer.Begin((m_dir + "/refused.avi").c_str(), r.fps, r.width, 2, r.codec));
        EXPECT_TRUE(log.Has(r.line)) << r.line << ": " << log.All();
    }
}
