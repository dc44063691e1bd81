#pragma once

#include <span>

namespace wavetrak {

// Where a new ring-down starts (an impulse: a blow, a click) in a stretch of a record: the
// stretch cut into blocks of `block` from its first time, each block's rms about its own mean;
// an onset where a block's rms is at least `jump` times the block before's (a line's own rms
// over a block of two of its periods or more varies far less); its time that of the first point
// of the block departing from the block before's mean by more than `jump` times that block's
// rms. Blocks of fewer than 8 points tell nothing. Not-a-number where there is none.
inline constexpr double onset_jump = 3.0;
double find_onset(std::span<const double> times, std::span<const double> values, double block,
                  double jump = onset_jump);

// Where a ring-down starts in a record that begins with its attack (a blow, a pluck) or before
// it: the attack's end, where the envelope begins to fall, taken as the point of the record's
// largest excursion from its mean. The record's first time where it rings down from its start:
// where its first block (a 200th of the record, 8 points or more) already reaches half that
// excursion. Not-a-number for fewer than 16 points.
double ringdown_start(std::span<const double> times, std::span<const double> values);

}  // namespace wavetrak
