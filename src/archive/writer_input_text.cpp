// Writer-input records in the diagnostic record notation.
#include "archive/writer_input_text.h"

#include "base/record_text.h"

namespace ordwick {

void write_record_text(std::string& out, const DependencyInput& value) {
    RecordText(out, "DependencyInput")
        .field("kind", value.kind)
        .field("content_id", value.content_id)
        .field("target_snapshot_identity", value.target_snapshot_identity)
        .end();
}

}  // namespace ordwick
