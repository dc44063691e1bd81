/*
 * Writes fitted components as text and reads them back, with max_components capping the reading
 * side. stored_components makes the same round trip through a text buffer, giving in memory the
 * rounded values a later reader would get.
 */
#include "formats/component_file.h"

#include <algorithm>
#include <cstdint>

#include "formats/numeric_reader.h"

namespace wavetrak {

// No line break here, because each record brings its own in front.
void write_component_header(std::FILE* file) { std::fprintf(file, "%ld", 0L); }

void write_component(std::FILE* file, const Component& component) {
    std::fprintf(file, "\n %14.7g %14.7g %14.7g", component.amp, component.omega, component.phase);
}

std::vector<Component> stored_components(std::span<const Component> components) {
    std::vector<Component> stored;
    stored.reserve(std::min(components.size(), static_cast<std::size_t>(max_components)));
    for (const Component& c : components) {
        if (stored.size() == static_cast<std::size_t>(max_components)) break;
        // The digits the file holds, read as its reader reads them.
        char text[96];
        // Seven digits turn 0.123456789 into 0.1234568; three such fields and their blanks fit
        // well within 96 characters.
        std::snprintf(text, sizeof text, "%.7g %.7g %.7g", c.amp, c.omega, c.phase);
        double fields[3] = {};
        if (read_text_numbers(text, fields).count < 3) break;
        stored.push_back({fields[0], fields[1], fields[2]});
    }
    return stored;
}

int read_components(std::FILE* file, std::vector<Component>& components) {
    std::int32_t leading_field = 0;
    read_numbers(file, leading_field);

    components.clear();
    components.reserve(max_components);
    while (components.size() < static_cast<std::size_t>(max_components)) {
        Component component{};
        double* const fields[] = {&component.amp, &component.omega, &component.phase};
        const int result = read_numbers(file, fields);
        // Only a read that yields no field ends the list; a partial record is still kept.
        if (result == 0 || result == end_of_input) break;
        components.push_back(component);
    }
    return static_cast<int>(components.size());
}

}  // namespace wavetrak
