#pragma once
// OrderBook and its values Fill, MatchResult, PriceLevel and SweepCost: declares what
// python/book.cpp defines.

#include <Python.h>

namespace qv {
struct OrderBook;
}

namespace qv::py {

PyTypeObject* order_book_type();
int add_order_book_type(PyObject* module);
int add_fill_type(PyObject* module);
int add_match_result_type(PyObject* module);
int add_price_level_type(PyObject* module);
int add_sweep_cost_type(PyObject* module);
/// A new OrderBook holding `book`, detached from wherever it came from; null with the error set.
PyObject* new_order_book(OrderBook book);

}  // namespace qv::py
