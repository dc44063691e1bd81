#pragma once

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/record.h"
#include "formats/result.h"
#include "pool/worker_pool.h"
#include "refine/refine_types.h"
#include "spectrum/tachometer.h"
#include "track/sweep.h"

namespace wavetrak {

// Appends the standard deviations of the record's next `count` points to `sigmas`, unless it
// has not so many.
using SigmaSupply = std::function<Status(std::vector<double>& sigmas, std::size_t count)>;

// Appends the record's next points, at most `most`, to `times` and `values`: how many, 0 at its
// end, unless they cannot be read.
using PointSupply = std::function<Result<std::size_t>(
    std::vector<double>& times, std::vector<double>& values, std::size_t most)>;

struct TrackOptions {
    double window = 0.0;  // each window's length, in the times' unit
    double step = 0.0;    // from one window's start to the next's
    // The refinement of each window. Without an epoch of their own the phases are given at each
    // window's middle; with one (has_epoch), at that time in every window.
    RefineOptions refine;
    // Of one record: each point's standard deviation, read as its points are; every window's
    // fit is then weighted by them (RefineOptions::sigmas). Empty: the points weigh alike.
    SigmaSupply sigmas;
    // Of one record whose points weigh alike: each window's steady fit refitted with every line
    // sweeping (sweep_fit), its frequency's rate (and its amplitude's, or its decay) at the
    // window's middle, where the phases are then given.
    bool sweep = false;
    // A tachometer's record on the same clock (one pulse or one cycle per revolution): each
    // window's shaft speed (shaft_speed), from which the first component (the fundamental of a
    // series of orders) starts and is predicted. Empty: none.
    PointSupply tachometer;
    // Windows start at the record's first time and then at each onset of a new ring-down
    // (find_onset), not every step: one window per blow.
    bool at_impulses = false;
};

// Where the first window starts from: the components, each with its decay where it is known
// (one per band where there are bands; a component of amplitude 0 is started at its band's best
// peak in the first window), and the bands each is kept to as the refinement keeps them.
struct TrackStart {
    std::vector<StartComponent> components;
    std::vector<Band> bands;
    // Whose components they are, for the notes of the first window ("the search's", "the
    // proposal's"); the windows after it are started from "the previous window's".
    std::string source = "the search's";
};

// One window and its refinement: the components in the order of the start, each the same line
// as in the window before; its phases at fit.epoch.
struct TrackWindow {
    int index = 0;  // from 0
    double t_start = 0.0, t_end = 0.0, t_mid = 0.0;
    // One record's refinement; of channels, the first channel's part of their joint fit, with
    // each mode's shared frequency (and decay), its false-alarm probability in all channels and
    // its notes.
    RefineResult fit;
    // Of channels: their joint fit, and each mode's modal assurance criterion against its shape
    // in the first window (1 where the shape is the same, 0 where orthogonal; not-a-number where
    // either window did not fit it).
    ChannelsResult channels;
    std::vector<double> mac;
    // With TrackOptions::sweep, each component's rates (sweep_fit); empty without.
    std::vector<SweepRates> rates;
    // With a tachometer, the shaft's speed in the window.
    ShaftSpeed shaft;
    // Where a new ring-down starts within the window (after its first stretch), not-a-number
    // where none does; the window's lines are then not significant.
    double onset = std::numeric_limits<double>::quiet_NaN();
    // Why the window was not fitted (too few points in it), empty where it was.
    std::string skipped;
};

// The points of a record held whole, handed out as a supply (the spans must outlive it).
PointSupply supply_of(std::span<const double> times, std::span<const double> values);

// Takes each window as it is fitted, in order; a failure stops the track.
using WindowSink = std::function<Status(const TrackWindow& window)>;

// Windows of options.window every options.step over the record `supply` gives, from its first
// time on, each window [t_start, t_start + window) whole within the record (it ends at its last
// time plus its last interval). Each is refined (the components, the offset and the trend
// together) started from the window before's answer, the first from `start`; a component left
// out of a window, or out of its band, is started again at its band's best peak in the next, as
// the refinement starts again a component it cannot use. Only a window's points and a stretch
// of the record beyond it are held. Fails on a record that cannot be read, is shorter than one
// window, or cannot be fitted, or where `sink` fails.
Status track(const PointSupply& supply, const TrackStart& start, const TrackOptions& options,
             WorkerPool& pool, const WindowSink& sink);

// The same over channels of one test on one clock, the first the reference: each window the
// joint fit of every channel (refine_channels), the windows placed on the first channel's times.
Status track(std::span<const PointSupply> supplies, const TrackStart& start,
             const TrackOptions& options, WorkerPool& pool, const WindowSink& sink);

// The same over a record held whole, with each point's standard deviation where `sigmas` holds
// them.
Status track(std::span<const double> times, std::span<const double> values, const TrackStart& start,
             const TrackOptions& options, WorkerPool& pool, const WindowSink& sink,
             std::span<const double> sigmas = {});

}  // namespace wavetrak
