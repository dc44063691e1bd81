#pragma once

#include <span>

namespace wavetrak {

// How likely noise alone gives a line at least as strong as one found by searching every
// frequency of a range: Baluev's (2008) bound on the false-alarm probability of the highest
// periodogram peak, which needs no grid and holds for uneven times. Its "effective width" of
// the range is W = (f_high - f_low) sqrt(4 pi var(t)), about the number of independent
// frequencies searched; the bound is FAP_single + tau, taken as 1 - (1 - FAP_single) e^-tau.

// The spread of the times that sets how many frequencies a range holds: (f_high - f_low) times
// sqrt(4 pi var(t)).
double effective_width(std::span<const double> times, double f_low, double f_high);

// A peak of a residual whose noise level is not known: z = (RSS_0 - RSS_1) / RSS_0, the share of
// the sum of squares (about the model the residual is of, fitted with `null_parameters`) that a
// sine and a cosine at the peak take away; n points. Gaussian noise gives z a Beta(1, (n - p -
// 2) / 2) law at one frequency.
double false_alarm_of_share(double z, double width, int n, int null_parameters);

// A line fitted in L channels at once, at a frequency searched over a range of effective width
// W: chi2 is the sum over the channels of the line's sum of squares over the channel's noise
// variance, chi-square with 2 L degrees of freedom at one frequency under Gaussian noise. The
// single-frequency probability Q(L, chi2 / 2) and the expected upcrossings of a chi-square
// process, tau = W x^(L - 1/2) e^-x / Gamma(L), x = chi2 / 2 (for L = 1 the large-n limit of
// false_alarm_of_share's), combined as there. W = 0 gives the probability at a known frequency.
double false_alarm_of_lines(double chi2, int channels, double width);

// The smallest amplitude a line of the record can be said to have: half the values' step where
// they are whole numbers apart (the counts of a converter, less a constant: a line below it
// changes no sample by a step, and the rounding's own error of a periodic signal gathers into
// lines of that size), and N epsilon times the strongest line's amplitude (what rounding in the
// sums of N of its terms leaves).
double amplitude_floor(std::span<const double> values, double strongest);

}  // namespace wavetrak
