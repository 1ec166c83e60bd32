// Compiled, never run, by the ExactTable ctest cases: a stored parameter vector listed with one
// entry per field compiles, and one entry short or over stops the build at the length check.

#include "exact_table.h"
#include "presets.h"

#define QV_ONE_PER_FIELD(name) 1.0,

#if defined(QV_LIST_FITS)
constexpr qv::ParamValues VALUES = qv::exact_table<qv::ParamValues>({
    QV_MODEL_PARAM_FIELDS(QV_ONE_PER_FIELD)
});
#elif defined(QV_LIST_SHORT)
constexpr auto VALUES = qv::exact_table<std::array<double, qv::MODEL_PARAM_COUNT + 1>>({
    QV_MODEL_PARAM_FIELDS(QV_ONE_PER_FIELD)
});
#elif defined(QV_LIST_LONG)
constexpr qv::ParamValues VALUES = qv::exact_table<qv::ParamValues>({
    QV_MODEL_PARAM_FIELDS(QV_ONE_PER_FIELD) 1.0
});
#endif

static_assert(VALUES[qv::MODEL_PARAM_COUNT - 1] == 1.0);
