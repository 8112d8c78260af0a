// The string pool interner of the Catalog and the Manifest.
#include "archive/string_pool.h"
#include "archive/write_charges.h"

#include <algorithm>
#include <new>

namespace ordwick {

Result<StringRef> intern_catalog_string(StringPool& pool, std::optional<std::string_view> text,
                                        WriterMemory& memory) {
    // An absent text differs from an empty one: the empty text is interned like others and gets a
    // real offset with length 0.
    if (!text)
        return StringRef::absent();
    if (auto found = pool.index.find(*text); found != pool.index.end())
        return found->second;

    if (pool.bytes.size() > UINT32_MAX) {
        return fail(WriterErrorKind::ResourceLimit, "Catalog string pool offset exceeds u32");
    }
    if (text->size() > UINT32_MAX) {
        return fail(WriterErrorKind::ResourceLimit, "Catalog string length exceeds u32");
    }
    // The reference is taken before the append, so its offset is the old end of the pool: with 10
    // bytes stored, a text of 4 bytes becomes (10, 4).
    StringRef ref{static_cast<uint32_t>(pool.bytes.size()), static_cast<uint32_t>(text->size())};
    // Grow geometrically: reserving the exact size on every new text would copy
    // the whole pool again each time.
    size_t needed = pool.bytes.size() + text->size();
    if (needed > pool.bytes.capacity()) {
        try {
            pool.bytes.reserve(std::max(needed, 2 * pool.bytes.capacity()));
        } catch (const std::exception&) {
            return fail(WriterErrorKind::ResourceLimit, "unable to reserve Catalog string pool");
        }
    }
    try {
        pool.bytes.insert(pool.bytes.end(), text->begin(), text->end());
        pool.index.emplace(std::string(*text), ref);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Catalog string index");
    }
    // The text counts twice because it is held twice, once in the pool bytes and once as the index
    // key.
    uint64_t charge = saturating_add(saturating_mul(text->size(), 2), kInternedStringCharge);
    OW_TRY(charge_writer_memory(memory, charge, "interned Catalog string"));
    // The limit is tested after the append. A pool of exactly 16 MiB passes; one byte more fails,
    // with the text already in the pool.
    if (pool.bytes.size() > kMaxStringPoolBytes) {
        return fail(WriterErrorKind::ResourceLimit, "Catalog string pool exceeds 16 MiB");
    }
    return ref;
}

}  // namespace ordwick
