/*
 * Manages the run's files through a fixed table of slots in the run state: names are set first,
 * then the slots are opened in order and closed singly or all together. A null stream marks a
 * closed slot, which lets the closing functions be called again without harm.
 */
#include "run/file_slots.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wavetrak {

void set_slot_name(RunState& state, int slot, const char* name) {
    // A name longer than the slot's array is cut to fit and still terminated.
    std::snprintf(state.slots[slot].name, sizeof state.slots[slot].name, "%s", name);
}

bool open_slots(RunState& state, int count, bool announce) {
    for (int slot = 0; slot < count; ++slot) {
        FileSlot& file_slot = state.slots[slot];
        file_slot.file = std::fopen(file_slot.name, slot < 2 ? "rb" : "w");
        if (file_slot.file == nullptr) {
            // Taken before the prints below, which may change errno.
            const char* reason = std::strerror(errno);
            std::fprintf(state.transcript, "\n Failed to open file: %s \n", file_slot.name);
            // Also where a transcript sent to a file would hide it.
            std::fprintf(state.diagnostics, "b_wavetrak: Failed to open file: %s (%s)\n",
                         file_slot.name, reason);
            return false;
        }
        if (announce) std::fprintf(state.transcript, " File: %s opened. \n", file_slot.name);
    }
    return true;
}

bool close_slot(RunState& state, int slot) {
    std::FILE*& file = state.slots[slot].file;
    if (file == nullptr) return true;
    // Must be read before fclose, after which the stream no longer exists.
    bool had_error = std::ferror(file) != 0;
    bool closed = std::fclose(file) == 0;
    file = nullptr;
    return closed && !had_error;
}

bool close_output_slot(RunState& state, int slot) {
    // Cleared so that an old code is not reported as this file's reason; an error flagged by an
    // earlier write can leave it 0, hence the fallback text.
    errno = 0;
    if (close_slot(state, slot)) return true;
    const char* reason = errno != 0 ? std::strerror(errno) : "write failed";
    std::fprintf(state.diagnostics, "b_wavetrak: error writing %s: %s\n", state.slots[slot].name,
                 reason);
    return false;
}

void close_all_slots(RunState& state) {
    for (FileSlot& slot : state.slots) {
        if (slot.file != nullptr) std::fclose(slot.file);
        slot.file = nullptr;
    }
}

}  // namespace wavetrak
