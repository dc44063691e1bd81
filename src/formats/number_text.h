#pragma once

namespace wavetrak {

// White space as every reader of the project's files takes it: bytes 9 to 13 and blank.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The powers of ten that are doubles exactly: every one up to 10^22.
inline constexpr int max_exact_power_of_ten = 22;
inline constexpr double exact_powers_of_ten[max_exact_power_of_ten + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace wavetrak
