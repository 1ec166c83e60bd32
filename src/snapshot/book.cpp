#include "snapshot/book.h"

#include "message_format.h"
#include "snapshot/keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qv::snapshot {

namespace {

using Value = SnapshotValue;
using Keys = std::span<const std::string_view>;

constexpr std::string_view BOOK = "the snapshot's book";
constexpr std::string_view LIST_OF_DICTS = "a list of dicts";
constexpr std::string_view FLOW_SHAPE = "a list of (agent, ticker, bought, sold)";

constexpr std::array<std::string_view, 8> BOOK_KEYS = {
    "sequence", "fill_sequence", "taken", "orders", "flow", "fills", "impacts", "memory"};
// The keys whose presence is tested before anything of the book is read.
constexpr std::array<std::string_view, 3> BOOK_COUNTER_KEYS = {"sequence", "fill_sequence",
                                                               "taken"};

// Each item's keys in the order their presence is tested.
constexpr std::array<std::string_view, 9> ORDER_KEYS = {"side",     "mode",      "order_id",
                                                        "agent",    "ticker",    "limit_price",
                                                        "quantity", "remaining", "sequence"};
constexpr std::array<std::string_view, 12> FILL_KEYS = {
    "side",  "liquidity",    "agent",     "order_id", "ticker", "quantity",
    "price", "counterparty", "reference", "day",      "tick",   "sequence"};
// All but the last are required; `transient` is carried only with the impact memory on.
constexpr std::array<std::string_view, 8> IMPACT_KEYS = {
    "agent", "ticker", "bought", "sold", "permanent", "day", "tick", "transient"};

// A row of `taken` or `memory`: five doubles of eight bytes.
constexpr std::size_t ROW_WIDTH = std::tuple_size_v<BookRow>;
constexpr std::size_t ROW_BYTES = 8 * ROW_WIDTH;

// How one kind of list item is labelled and where its fields sit.
struct ItemShape {
    std::string_view label;      // the item that is not a map: "an order"
    std::string_view map_label;  // the item's map: "a snapshot order"
    std::string_view prefix;     // "book.orders[]."
    Keys required;               // presence tested in this order
    Keys allowed;
};

Outcome<const SnapshotMap*> book_entry(const Value& item, std::string_view label) {
    if (const auto* dict = std::get_if<Value::Dict>(&item.data)) return &dict->map;
    return snapshot_error(std::string(label) + " in the snapshot's book must be a dict, got " +
                          std::string(type_name(item.kind())));
}

Outcome<const Value*> book_field(const SnapshotMap& map, std::string_view label,
                                 std::string_view key) {
    if (const Value* value = map.get(key)) return value;
    return snapshot_error(std::string(label) + " has no " + quote_name(key));
}

std::optional<SnapshotError> book_unknown(const SnapshotMap& map, std::string_view label,
                                          Keys allowed) {
    std::vector<std::string_view> unknown;
    for (const SnapshotEntry& entry : map.entries) {
        bool is_allowed = false;
        for (const std::string_view key : allowed) is_allowed = is_allowed || key == entry.key;
        if (!is_allowed) unknown.push_back(entry.key);
    }
    if (unknown.empty()) return std::nullopt;
    return snapshot_error(std::string(label) +
                          " carries fields this build does not write: " + py_names(unknown));
}

// The first of `keys` the map lacks, refused by book_field.
std::optional<SnapshotError> book_missing(const SnapshotMap& map, std::string_view label,
                                          Keys keys) {
    for (const std::string_view key : keys) {
        Outcome<const Value*> value = book_field(map, label, key);
        if (!value) return value.refusal();
    }
    return std::nullopt;
}

// Reads one map's fields in the caller's order and keeps the first refusal. Once one is kept,
// later reads return a placeholder without reading, so the refusal reported is the first in
// read order whatever else is wrong.
struct FieldReader {
    const SnapshotMap& map;
    std::string_view prefix;
    std::optional<SnapshotError> refusal;

    template <class T>
    T kept(Outcome<T> outcome) {
        if (outcome) return std::move(outcome).value();
        refusal = outcome.refusal();
        return T{};
    }

    std::string text(std::string_view key) {
        if (refusal) return {};
        return std::string(kept(read_str(map, prefix, key)));
    }

    double number(std::string_view key) {
        if (refusal) return 0.0;
        return kept(read_number(map, prefix, key));
    }

    // Absent when the map lacks the key; a present key is read as a number.
    std::optional<double> optional_number(std::string_view key) {
        if (refusal || map.get(key) == nullptr) return std::nullopt;
        return kept(read_number(map, prefix, key));
    }

    template <class T>
    T whole(std::string_view key) {
        if (refusal) return T{};
        return kept(read_int<T>(map, prefix, key));
    }

    // `name` through `parse`; a name it does not know is refused as "unknown {what} {name}".
    template <class E>
    E named(std::optional<E> (*parse)(std::string_view), std::string_view name,
            std::string_view what) {
        if (refusal) return E{};
        const std::optional<E> parsed = parse(name);
        if (parsed) return *parsed;
        refusal = snapshot_error("unknown " + std::string(what) + " " + quote_name(name));
        return E{};
    }

    Side side(std::string_view key) {
        const std::string name = text(key);
        return named(parse_side, name, "side");
    }
};

// An item's map, once every required key is present and no key is unknown, in that order.
Outcome<const SnapshotMap*> item_entries(const Value& item, const ItemShape& shape) {
    Outcome<const SnapshotMap*> entries = book_entry(item, shape.label);
    if (!entries) return entries;
    if (auto refused = book_missing(*entries.value(), shape.map_label, shape.required))
        return *refused;
    if (auto refused = book_unknown(*entries.value(), shape.map_label, shape.allowed))
        return *refused;
    return entries;
}

constexpr ItemShape ORDER_SHAPE{"an order", "a snapshot order", "book.orders[].", ORDER_KEYS,
                                ORDER_KEYS};
constexpr ItemShape FILL_SHAPE{"a fill", "a snapshot fill", "book.fills[].", FILL_KEYS, FILL_KEYS};
constexpr ItemShape IMPACT_SHAPE{"an impact", "a snapshot impact", "book.impacts[].",
                                 Keys(IMPACT_KEYS).first(IMPACT_KEYS.size() - 1), IMPACT_KEYS};

// One map item: its shape checked, then its fields read by `fields`.
template <class Item>
Outcome<Item> item_from(const Value& item, const ItemShape& shape, Item (*fields)(FieldReader&)) {
    Outcome<const SnapshotMap*> entries = item_entries(item, shape);
    if (!entries) return entries.refusal();
    FieldReader r{*entries.value(), shape.prefix, std::nullopt};
    Item out = fields(r);
    if (r.refusal) return *r.refusal;
    return out;
}

// Designated initialisers are evaluated in order, and each item's fields are declared in the
// order the reads are made, so each reader below reads in the fixed order.

AgentOrder order_fields(FieldReader& r) {
    const std::string mode = r.text("mode");
    return AgentOrder{
        .order_id = r.text("order_id"),
        .agent = r.text("agent"),
        .ticker = r.text("ticker"),
        .side = r.side("side"),
        .limit_price = r.number("limit_price"),
        .quantity = r.number("quantity"),
        .remaining = r.number("remaining"),
        .sequence = r.whole<std::uint64_t>("sequence"),
        .mode = r.named(parse_rest_mode, mode, "order mode"),
    };
}

AgentFill fill_fields(FieldReader& r) {
    const std::string liquidity = r.text("liquidity");
    return AgentFill{
        .agent = r.text("agent"),
        .order_id = r.text("order_id"),
        .ticker = r.text("ticker"),
        .side = r.side("side"),
        .quantity = r.number("quantity"),
        .price = r.number("price"),
        .liquidity = r.named(parse_liquidity, liquidity, "liquidity"),
        .counterparty = r.text("counterparty"),
        .reference = r.number("reference"),
        .day = r.whole<std::int64_t>("day"),
        .tick = r.whole<std::uint32_t>("tick"),
        .sequence = r.whole<std::uint64_t>("sequence"),
    };
}

AgentImpact impact_fields(FieldReader& r) {
    return AgentImpact{
        .agent = r.text("agent"),
        .ticker = r.text("ticker"),
        .bought = r.number("bought"),
        .sold = r.number("sold"),
        .permanent = r.number("permanent"),
        .transient = r.optional_number("transient"),
        .day = r.whole<std::int64_t>("day"),
        .tick = r.whole<std::uint32_t>("tick"),
    };
}

Outcome<AgentOrder> order_from(const Value& item) {
    return item_from(item, ORDER_SHAPE, order_fields);
}
Outcome<AgentFill> fill_from(const Value& item) { return item_from(item, FILL_SHAPE, fill_fields); }
Outcome<AgentImpact> impact_from(const Value& item) {
    return item_from(item, IMPACT_SHAPE, impact_fields);
}

// A flow item is a bare (agent, ticker, bought, sold) sequence, so any defect is reported
// against the list with the item's own type name.
Outcome<AgentFlow> flow_from(const Value& item) {
    const std::vector<Value>* parts = item.items();
    if (parts != nullptr && parts->size() == FLOW_ENTRY_PARTS) {
        const auto* agent = std::get_if<Value::Str>(&(*parts)[0].data);
        const auto* ticker = std::get_if<Value::Str>(&(*parts)[1].data);
        const std::optional<double> bought = (*parts)[2].number();
        const std::optional<double> sold = (*parts)[3].number();
        if (agent != nullptr && ticker != nullptr && bought && sold)
            return AgentFlow{agent->value, ticker->value, *bought, *sold};
    }
    return snapshot_error("snapshot field book.flow must be " + std::string(FLOW_SHAPE) + ", got " +
                          std::string(type_name(item.kind())));
}

// The book's list under `key`, each item through `read`, in list order.
template <class Item>
Outcome<std::vector<Item>> book_list(const SnapshotMap& book, std::string_view key,
                                     std::string_view what, Outcome<Item> (*read)(const Value&)) {
    Outcome<const Value*> present = book_field(book, BOOK, key);
    if (!present) return present.refusal();
    Outcome<std::span<const Value>> items = read_items(book, "book.", key, what);
    if (!items) return items.refusal();
    std::vector<Item> out;
    out.reserve(items.value().size());
    for (const Value& item : items.value()) {
        Outcome<Item> one = read(item);
        if (!one) return one.refusal();
        out.push_back(std::move(one).value());
    }
    return out;
}

// `taken` or `memory`: bytes of whole rows of five little-endian doubles.
Outcome<std::vector<BookRow>> book_rows(const Value& value, std::string_view key) {
    const auto* bytes = std::get_if<Value::Bytes>(&value.data);
    if (bytes == nullptr) {
        return snapshot_error("snapshot field book." + std::string(key) +
                              " must be bytes of little-endian f64s");
    }
    if (bytes->value.size() % ROW_BYTES != 0)
        return snapshot_error("the snapshot's book `" + std::string(key) + "` is not whole rows");
    const std::vector<double> flat = f64s_of(bytes->value);
    std::vector<BookRow> rows(flat.size() / ROW_WIDTH);
    for (std::size_t i = 0; i < flat.size(); ++i) rows[i / ROW_WIDTH][i % ROW_WIDTH] = flat[i];
    return rows;
}

}  // namespace

Outcome<BookState> book_from(const SnapshotMap& book) {
    if (auto refused = book_unknown(book, BOOK, BOOK_KEYS)) return *refused;
    if (auto refused = book_missing(book, BOOK, BOOK_COUNTER_KEYS)) return *refused;
    BookState state;
    FieldReader r{book, "book.", std::nullopt};
    state.sequence = r.whole<std::uint64_t>("sequence");
    state.fill_sequence = r.whole<std::uint64_t>("fill_sequence");
    if (r.refusal) return *r.refusal;

    Outcome<std::vector<BookRow>> taken = book_rows(*book.get("taken"), "taken");
    if (!taken) return taken.refusal();
    state.taken = std::move(taken).value();
    Outcome<std::vector<AgentOrder>> orders = book_list(book, "orders", LIST_OF_DICTS, order_from);
    if (!orders) return orders.refusal();
    state.orders = std::move(orders).value();
    Outcome<std::vector<AgentFlow>> flows = book_list(book, "flow", FLOW_SHAPE, flow_from);
    if (!flows) return flows.refusal();
    state.flows = std::move(flows).value();
    Outcome<std::vector<AgentFill>> fills = book_list(book, "fills", LIST_OF_DICTS, fill_from);
    if (!fills) return fills.refusal();
    state.fills = std::move(fills).value();
    Outcome<std::vector<AgentImpact>> impacts =
        book_list(book, "impacts", LIST_OF_DICTS, impact_from);
    if (!impacts) return impacts.refusal();
    state.impacts = std::move(impacts).value();
    if (const Value* memory = book.get("memory")) {
        Outcome<std::vector<BookRow>> rows = book_rows(*memory, "memory");
        if (!rows) return rows.refusal();
        state.memory = std::move(rows).value();
    }
    return state;
}

}  // namespace qv::snapshot
