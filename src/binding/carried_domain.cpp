/*
 * Looks up a field's domain in the snapshot table and builds refusal text from it. A null lookup
 * trips the assertion instead of becoming a refusal, so a path must be one the table holds.
 */
#include "binding/carried_domain.h"

#include "invariant.h"
#include "message_format.h"

namespace qv::binding {

const snapshot::Domain& carried_domain(std::string_view path, std::size_t slot) {
    const snapshot::FieldDomain* field = snapshot::field_domain(path, slot);
    QV_ASSERT(field != nullptr);
    return field->domain;
}

std::string outside_domain_text(std::string_view argument, const snapshot::Domain& domain,
                                double value, std::string_view qualifier) {
    return std::string(argument) + " must be " + std::string(domain.rule) + std::string(qualifier) +
           ", got " + render_number(value);
}

}  // namespace qv::binding
