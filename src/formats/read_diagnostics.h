#pragma once

#include <cstdio>

namespace wavetrak {

// Lines on the diagnostics channel (standard error) about input that the reader stopped on or
// left out. The transcript never sees them, and a clean input produces none.

// Where a reader's remarks go, and the name of the program that makes them, which leads each
// line: the program that reads, not the reader, knows it.
struct Diagnostics {
    std::FILE* file;
    const char* program;
};

// After a read loop over records has stopped: says nothing when only white space is left;
// otherwise names the file, the line and column of the text that stopped it, shows that text
// and how many records were kept.
void report_read_stop(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                      long records_kept, const char* record_word);

// After a read loop has stopped at its capacity: one line if the file still holds numbers.
void report_capacity(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                     long capacity, const char* record_word);

// After a read loop that kept `kept` records of at most `capacity`: the capacity line when it
// stopped there, otherwise where reading stopped (nothing when only white space is left).
void report_loop_end(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                     long kept, long capacity, const char* record_word);

// Names the file and the line and column of the next text that is not white space, and says
// `before`, that text (or "the end of the file") and `after` on one line. White space is taken,
// as the next read would take it; the file is left at that text.
void report_at_text(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                    const char* before, const char* after);

// Whether text is left after white space (which is taken).
bool text_remains(std::FILE* file);

// A read error that is not the end of the file (for example a directory given as a file).
// Returns true, and prints a line naming the file, when the file reports one.
bool report_read_error(const Diagnostics& diagnostics, std::FILE* file, const char* file_name);

}  // namespace wavetrak
