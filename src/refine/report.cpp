/*
 * Prints a finished refinement as plain text: summary lines on the fit as a whole, then a table
 * with one row per component. The numbers come ready from the result, while the options decide how
 * the heading is worded and whether the offset line appears.
 */
#include "refine/report.h"

namespace wavetrak {

void print_refinement(std::FILE* out, const RefineResult& result, const RefineOptions& options) {
    std::fprintf(out, "Refined fit of %zu components to %d points (%d parameters%s%s)\n",
                 result.components.size(), result.n_points, result.n_parameters,
                 options.hold_frequencies ? ", frequencies held" : "",
                 options.offset ? "" : ", no offset");
    std::fprintf(out, "  RMS of the search's misfit : %.6g\n", result.rms_before);
    std::fprintf(out, "  RMS after refinement       : %.6g\n", result.rms_after);
    std::fprintf(out, "  iterations                 : %d, %s (%s)\n", result.iterations,
                 result.converged ? "converged" : "NOT CONVERGED", result.stop_reason.c_str());
    if (options.offset) {
        std::fprintf(out, "  offset                     : %.8g +- %.2g\n", result.offset,
                     result.offset_sd);
    }
    // The heading's widths repeat those of the row format below (5, 13, 9, 11, 11, 10, 9, 9), so a
    // change to one needs the same change in the other.
    std::fprintf(out,
                 "\n    #           amp        +-   freq (Hz)          +-      phase        +-"
                 "       S/N  notes\n");
    // Rows keep the result's order and count from 1.
    for (std::size_t k = 0; k < result.components.size(); ++k) {
        const RefinedComponent& c = result.components[k];
        std::fprintf(out, "%5zu %13.7g %9.2g %11.8g %11.2g %10.6f %9.2g %9.1f  %s\n", k + 1, c.amp,
                     c.amp_sd, c.freq_hz, c.freq_hz_sd, c.phase, c.phase_sd, c.snr,
                     joined_notes(c).c_str());
    }
}

}  // namespace wavetrak
