/*
 * Writes remarks about where and why reading a file stopped. The reports on remaining text first
 * call text_remains, which takes white space and leaves the file at the text in question, so that
 * ftell then gives its offset. position_of turns that offset into a line and column by reading
 * from the start, which moves the file, so a seek back must come before print_excerpt. When the
 * file has a read error these reports stay silent and leave it to report_read_error.
 */
#include "formats/read_diagnostics.h"

#include <cerrno>
#include <cstring>

#include "formats/number_text.h"

namespace wavetrak {
namespace {

// Counts bytes of the file, not characters printed: an escaped byte such as \xE9 takes four.
constexpr int shown_bytes = 24;

struct Position {
    long line = 1;
    long column = 1;
};

// Line and column (both from 1, column in bytes) of byte `offset`, found by reading the file
// again from its start. Only called on the rare path where a read stopped early.
Position position_of(std::FILE* file, long offset) {
    Position position;
    std::rewind(file);
    for (long i = 0; i < offset; ++i) {
        int c = getc_unlocked(file);
        if (c == EOF) break;
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

// The stopping text up to the end of its line, escaped and shortened for one line of output.
void print_excerpt(std::FILE* out, std::FILE* file) {
    std::fputc('"', out);
    for (int shown = 0;; ++shown) {
        int c = getc_unlocked(file);
        // Stopping at a carriage return as well keeps the \r of a Windows line ending out of the
        // excerpt.
        if (c == EOF || c == '\n' || c == '\r') break;
        // Tested after the end of the line, so text of exactly 24 bytes is shown whole and only a
        // 25th byte brings the dots.
        if (shown == shown_bytes) {
            std::fputs("...", out);
            break;
        }
        if (c == '"' || c == '\\') {
            std::fprintf(out, "\\%c", c);
        } else if (c >= 32 && c < 127) {
            std::fputc(c, out);
        } else {
            // Control characters and bytes beyond ASCII are written as hex, a tab as \x09, so the
            // remark stays on one line.
            std::fprintf(out, "\\x%02X", static_cast<unsigned>(c));
        }
    }
    std::fputc('"', out);
}

}  // namespace

bool text_remains(std::FILE* file) {
    int c = getc_unlocked(file);
    while (is_space(c)) c = getc_unlocked(file);
    if (c == EOF) return false;
    // Put back so that the next read, and ftell, begin at this character.
    ungetc(c, file);
    return true;
}

void report_at_text(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                    const char* before, const char* after) {
    if (std::ferror(file)) return;
    // Must come before ftell, or the offset would be that of the white space.
    bool remains = text_remains(file);
    long offset = std::ftell(file);
    std::fprintf(diagnostics.file, "%s: %s: ", diagnostics.program, file_name);
    // Where the file cannot be read again from its start (a pipe), the text cannot be shown
    // without taking it from the reads that follow.
    if (!remains || offset < 0) {
        std::fprintf(diagnostics.file, "%s %s%s\n", before,
                     remains ? "the text there" : "the end of the file", after);
        return;
    }
    Position position = position_of(file, offset);
    std::fseek(file, offset, SEEK_SET);
    std::fprintf(diagnostics.file, "line %ld, column %ld: %s ", position.line, position.column,
                 before);
    print_excerpt(diagnostics.file, file);
    std::fprintf(diagnostics.file, "%s\n", after);
    // The excerpt has taken bytes from the file; go back so that the next read meets the same
    // text.
    std::fseek(file, offset, SEEK_SET);
}

void report_read_stop(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                      long records_kept, const char* record_word) {
    if (std::ferror(file) || !text_remains(file)) return;
    long offset = std::ftell(file);
    std::fprintf(diagnostics.file, "%s: %s: ", diagnostics.program, file_name);
    // On a pipe ftell fails, and the remark goes out without a position.
    if (offset >= 0) {
        Position position = position_of(file, offset);
        std::fseek(file, offset, SEEK_SET);
        std::fprintf(diagnostics.file, "line %ld, column %ld: ", position.line, position.column);
    }
    std::fputs("reading stopped at ", diagnostics.file);
    // Takes the bytes it shows, and unlike report_at_text this function does not go back for them.
    print_excerpt(diagnostics.file, file);
    std::fprintf(diagnostics.file, ", which is not a number; %ld %s kept\n", records_kept,
                 record_word);
}

void report_capacity(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                     long capacity, const char* record_word) {
    // White space after the last record is no reason for a remark; only further text is.
    if (std::ferror(file) || !text_remains(file)) return;
    std::fprintf(diagnostics.file, "%s: %s: only the first %ld %s are read; the rest is ignored\n",
                 diagnostics.program, file_name, capacity, record_word);
}

void report_loop_end(const Diagnostics& diagnostics, std::FILE* file, const char* file_name,
                     long kept, long capacity, const char* record_word) {
    // At capacity the loop ended because the table was full, so the text that follows may be a
    // good number and must not be called a bad one.
    if (kept == capacity) {
        report_capacity(diagnostics, file, file_name, capacity, record_word);
    } else {
        report_read_stop(diagnostics, file, file_name, kept, record_word);
    }
}

bool report_read_error(const Diagnostics& diagnostics, std::FILE* file, const char* file_name) {
    if (!std::ferror(file)) return false;
    // Copied at once, before another library call can change errno.
    int error = errno;
    std::fprintf(diagnostics.file, "%s: error reading %s: %s\n", diagnostics.program, file_name,
                 std::strerror(error));
    return true;
}

}  // namespace wavetrak
