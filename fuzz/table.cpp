// libFuzzer target: arbitrary bytes through the delimited-text reader (which `data::read`
// gives only UTF-8 text, but which must be safe on any bytes). Every column it answers holds
// one number per row. Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/table.h"
#include "value/map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = glimmer::data::read_table(text);
    if (!got) {
        if (got.error().empty())
            __builtin_trap();
        return 0;
    }
    const glimmer::MapVal* m = got->if_map();
    if (!m || m->size() == 0)
        __builtin_trap();
    size_t rows = m->at(0).value().if_array()->data.size();
    for (size_t i = 0; i < m->size(); ++i) {
        const glimmer::ArrayData* a = m->at(i).value().if_array();
        if (!a || !a->is_series() || a->data.size() != rows)
            __builtin_trap();
    }
    return 0;
}
