#pragma once
// ArrowStream, the module function fills_stream and packed doubles: the two forms in which columns
// leave the module. The surface python/arrow.cpp gives the rest of the binding.

#include <span>

#include <Python.h>

namespace qv::arrow {
class Table;
}

namespace qv::py {

PyTypeObject* arrow_stream_type();
int add_arrow_stream_type(PyObject* module);
/// A new ArrowStream holding `table`; null with the error set.
PyObject* new_arrow_stream(arrow::Table table);
/// fills_stream, as the module registers it.
extern PyMethodDef FILLS_STREAM_DEF;
/// Packed doubles: a bytes object of 8 * n bytes, each value's IEEE-754 bit pattern in
/// little-endian order, in order; null with the error set.
PyObject* f64_bytes(std::span<const double> values);

}  // namespace qv::py
