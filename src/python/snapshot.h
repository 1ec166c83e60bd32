#pragma once
// The snapshot value tree as Python objects and back: None, bool, int, float, str, bytes,
// list, tuple and dict one for one, with every refused value named by its path.

#include "binding/state.h"
#include "snapshot/value.h"

#include <optional>
#include <string>
#include <string_view>

#include <Python.h>

namespace qv::py {

/// A new dict of the map's entries in map order; null with the error set.
PyObject* snapshot_map_to_py(const snapshot::SnapshotMap& map);
/// The Python object of one value; null with the error set.
PyObject* snapshot_value_to_py(const snapshot::SnapshotValue& value);

/// The entries of `dict` (a dict or subclass) in its order, read for a restore into `engine`,
/// whose roster fixes the length of some lists; `prefix` is the map's path followed by "."
/// ("" at the top). Nothing with the error set: ValidationError for a refused key or value (a
/// lone surrogate, lists, tuples or dicts nested more than eight deep, a sequence with no
/// length or one that yields more items than it holds or than its field holds), MemoryError
/// naming Engine.restore_state and the field that did not fit, the interpreter's own error for
/// one raised while a value was read.
std::optional<snapshot::SnapshotMap> snapshot_map_from_py(PyObject* dict, std::string_view prefix,
                                                          const Engine& engine);
/// One value under `path`; as snapshot_map_from_py.
std::optional<snapshot::SnapshotValue> snapshot_value_from_py(PyObject* object,
                                                              const std::string& path,
                                                              const Engine& engine);

/// The engine's whole state as a snapshot dict that leaves the object, without counting a copy:
/// the body of state_snapshot and of a snapshot-keeping ledger's (binding::handed_snapshot).
PyObject* snapshot_dict(const binding::BindingState& state);

}  // namespace qv::py
