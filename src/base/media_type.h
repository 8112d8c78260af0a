// The u16 type of a Media payload; no other value is valid.
#pragma once

#include <cstdint>
#include <optional>

namespace ordwick {

enum class MediaType : uint16_t {
    Png = 1,
    Jpeg = 2,
    Npdm = 3,
    Nacp = 4,
    Opaque = 5,
};

inline std::optional<MediaType> media_type_from_u16(uint16_t value) {
    if (value >= 1 && value <= 5)
        return static_cast<MediaType>(value);
    return std::nullopt;
}

}  // namespace ordwick
