#include "formats/record.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>

namespace wavetrak {

namespace {

constexpr std::size_t large_page = std::size_t{2} << 20;

std::size_t whole_large_pages(std::size_t bytes) {
    return (bytes + large_page - 1) / large_page * large_page;
}

// Room for both tables, starting on a large page's boundary so that each table can lie in
// large pages: mapped with a large page to spare, the spare ends given back. The pages are
// the system's fresh zero pages until written.
void* map_tables(std::size_t bytes) {
    const std::size_t mapped = bytes + large_page;
    void* region =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(region);
    const std::size_t past_boundary = reinterpret_cast<std::uintptr_t>(start) % large_page;
    const std::size_t head = past_boundary == 0 ? 0 : large_page - past_boundary;
    if (head > 0) munmap(start, head);
    munmap(start + head + bytes, large_page - head);
    return start + head;
}

}  // namespace

void PointTable::Unmap::operator()(void* region) const { munmap(region, bytes); }

PointTable::PointTable(std::size_t capacity)
    : capacity_(capacity),
      table_bytes_(whole_large_pages(std::max<std::size_t>(capacity, 1) * sizeof(double))),
      region_(map_tables(2 * table_bytes_), Unmap{2 * table_bytes_}),
      time_(static_cast<double*>(region_.get())),
      value_(time_ + table_bytes_ / sizeof(double)) {}

void PointTable::prefer_large_pages() {
    // Only advice: where the system declines, the tables stay in small pages.
    madvise(region_.get(), 2 * table_bytes_, MADV_HUGEPAGE);
}

void PointTable::resize(std::size_t n) {
    assert(n <= capacity_);
    size_ = n;
}

double refined_value(const RefinedModel& model, double t) {
    const double x = (t - model.t_mid) / model.half_span;
    double v = model.offset, power = 1.0;
    for (double c : model.trend) {
        power *= x;
        v += c * power;
    }
    for (const RefinedComponent& c : model.components) {
        if (c.amp != 0.0) v += refined_component_value(c, model.epoch, t);
    }
    return v;
}

std::vector<double> residual_of(const RefinedModel& model, std::span<const double> times,
                                std::span<const double> values) {
    std::vector<double> residual(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        residual[i] = values[i] - refined_value(model, times[i]);
    }
    return residual;
}

}  // namespace wavetrak
