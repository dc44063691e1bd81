#pragma once

#include <span>
#include <vector>

#include "pool/worker_pool.h"
#include "refine/channels_system.h"
#include "refine/levenberg_marquardt.h"
#include "refine/model.h"

namespace wavetrak {

// Levenberg-Marquardt on the joint system, from the models as they stand, for at most
// `max_iterations`. Each damped step is solved by blocks: each channel's own block is
// eliminated (a Schur complement on the shared block), so the cost grows with the channels,
// not with their square. On return `system` is formed at the solution. With `project`, each
// channel's amplitudes, offset and trend are solved for exactly after each step of the shared
// frequencies and decays (variable projection).
FitStatistics joint_levenberg_marquardt(std::vector<Model>& models,
                                        std::span<const ChannelPoints> channels,
                                        std::span<const double> weights,
                                        const ChannelLayout& layout, WorkerPool& pool,
                                        int max_iterations, JointSystem& system,
                                        bool project = false);

}  // namespace wavetrak
