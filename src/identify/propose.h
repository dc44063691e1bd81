#pragma once

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"
#include "identify/extract.h"
#include "identify/matrix_pencil.h"
#include "pool/worker_pool.h"
#include "refine/channels_system.h"

namespace wavetrak {

// Lines proposed for a record, and how they were found.
struct Proposal {
    std::vector<ExtractedLine> lines;  // strongest first
    // How: "damped modes by a matrix pencil ..." or "lines by extraction, one peak at a time".
    std::string method;
    bool pencil = false;  // found by the pencil (and `method` and `dropped` worth saying)
    // Candidates left out, each with its reason (the pencil's, and those the joint fit did not
    // call significant or the record cannot hold).
    std::vector<DroppedPole> dropped;
    // Where lines of the model chosen do not hold (find_misfits, by extraction), each a word to
    // the user (misfit_hint).
    std::vector<std::string> misfits;
    // Whether the last joint fit of the lines converged within max_iterations.
    bool converged = true;
    int max_iterations = 200;
    // Of damped modes found by the pencil: the share of the record's variance about its mean
    // the lines explain (not-a-number otherwise), and the most significant line of what they
    // leave (leftover_of), where it holds one, and whether a proposed line stands within 1/T of
    // it. A leftover line no proposed line holds, with 1 % of the record's variance or more,
    // is tried as a mode (the lines and it pruned again) and kept where it stands, up to four:
    // those kept, and the frequency of one tried and left out (0 where none was).
    double explained = std::numeric_limits<double>::quiet_NaN();
    std::optional<ExtractedLine> leftover;
    bool leftover_beside = false;
    int leftover_taken = 0;
    double leftover_tried = 0.0;
};

// Lines to propose bands around, in the model the options choose. Damped modes (options.decay)
// on even times are found together: the poles that stay put over the matrix pencil's orders
// (pencil_poles), less those too weak in a linear fit of them all to be significant in any
// (pole_strengths), fitted jointly from those poles by the refinement with the offset and the
// trend, and rated as the refinement rates them; the least significant (or one the record cannot
// hold: a decay faster than it turns, an amplitude above twice the record's excursion) is left
// out and the rest fitted again, until every one is significant (with `automatic`) or `count`
// remain. Otherwise, on uneven times or for steady lines, extract_lines, failing where it fails.
Result<Proposal> propose_lines(std::span<const double> times, std::span<const double> values,
                               const ExtractOptions& options, WorkerPool& pool,
                               const std::string& unit = "Hz");

// The same for channels of one record: damped modes on even times at one step from the
// channels' pencils stacked, fitted and rated in all channels together (refine_channels: a mode
// significant there and pinned down, amp/sd 4 or more, in one channel at least); otherwise
// extract_channel_lines. Each line's amplitude, decay and S/N are the first channel's.
Result<Proposal> propose_channel_lines(std::span<const ChannelPoints> channels,
                                       const ExtractOptions& options, WorkerPool& pool,
                                       const std::string& unit = "Hz");

// What a program says of a proposal by the pencil: its method, then what was dropped; empty
// for one by extraction.
std::string proposal_summary(const Proposal& proposal);

// The proposal's lines as a model to start a refinement from: each line's frequency, amplitude,
// phase and decay (NaN without decays: steady lines), S/N and false-alarm probability, the
// phases and amplitudes at `epoch` (the record's first time, where the decays start).
RefinedModel proposal_model(const Proposal& proposal, bool decays, double epoch);

// The lines a program says of a proposal: its summary where there is one, how much of the
// record its lines explain and what they leave, a line for each stretch where the model does
// not hold, and one where the last joint fit did not converge. The remedies are named in the
// caller's words; frequencies in `unit`.
std::vector<std::string> proposal_lines_to_say(const Proposal& proposal,
                                               const Remedies& remedies = {},
                                               const std::string& unit = "Hz");

// The dropped candidates counted by reason: "3 not repeated over 4 orders, 1 decays within a
// cycle"; empty where none was.
std::string dropped_summary(std::span<const DroppedPole> dropped);

}  // namespace wavetrak
