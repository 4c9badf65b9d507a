// Reader checks on records whose byte count runs past what was written.
#include <cstring>

#include "Engine/Event/Event.h"
#include "Engine/Event/EventQueue.h"
#include "Support/TestSupport.h"

namespace {

// Two records; the second one's byte count is then overwritten so that its
// payload would run past the chunk's write end.
void ReadPastTheWriteEnd() {
    CEventQueue queue;
    u32 a = 1, b = 2;
    queue.Post(Event::ADVANCE, 4, &a, 0);
    queue.Post(Event::UPDATE, 4, &b, 0);
    CEventQueueReader reader;
    queue.Take(&reader);
    u32 id = 0, bytes = 0;
    const u8* first = static_cast<const u8*>(reader.Next(&id, &bytes, nullptr));
    u16 huge = 0xfff0;
    std::memcpy(const_cast<u8*>(first) + 4 + 2, &huge, sizeof huge);  // second header's count
    reader.Next(&id, &bytes, nullptr);
}

}  // namespace

TEST(AuditEventQueueDeathTest, PayloadPastTheWriteEndIsTheDataCheck) {
    EXPECT_ENGINE_ASSERT(ReadPastTheWriteEnd(), "data file=");
}
