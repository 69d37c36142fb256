// Ports: batches of writes committed as one revision each, the adaptation of a written value
// to the port it lands in, and the removal of the memos that read a port; and the copy of
// the tables that hold them, which a walk job makes; and what the session resets and
// forgets of them (state ports, limit failures, every memo).
#include <algorithm>
#include <unordered_set>

#include "elab/graph.h"
#include "eval/evaluator.h"
#include "value/convert.h"

namespace glimmer::eval {

Tables::Tables(const Tables&) = default;
Tables& Tables::operator=(const Tables&) = default;
Tables::Tables(Tables&&) noexcept = default;
Tables& Tables::operator=(Tables&&) noexcept = default;
Tables::~Tables() = default;

Result<Unit, Msg> Evaluator::commit(std::vector<std::pair<std::string, Value>> batch) {
    std::unordered_set<std::string_view> names;
    for (const auto& [name, value] : batch)
        if (!names.insert(name).second)
            return Result<Unit, Msg>::fail("a batch writes a port at most once — `" + name + "` twice");

    const Revision r = ++tables_.revision;
    for (auto& [name, value] : batch) {
        Value adapted = adapt_write(name, std::move(value));
        auto held = tables_.ports.find(name);
        // Readers of the port are found stale lazily, by comparing this stamp with theirs.
        if (held == tables_.ports.end() || !same_scalar(held->second, adapted))
            tables_.port_revs[name] = r;
        tables_.ports.insert_or_assign(name, std::move(adapted));
    }
    // Limit failures (the step ceiling, a fold's iteration cap) are tried again.
    tables_.memo.erase_limit_failures();
    for (const auto& [name, value] : batch)
        outputs_.written.insert(name);
    for (const auto& [name, value] : batch)
        outputs_.committed.insert(name);
    return Unit{};
}

Value Evaluator::adapt_write(const std::string& name, Value v) const {
    auto held = tables_.ports.find(name);
    if (held == tables_.ports.end() || v.if_frame())
        return v;
    const Value::Frame* frame = held->second.if_frame();
    if (!frame)
        return v;
    if (auto interval = value::as_interval(v))
        return Value::frame(interval->first, interval->second, frame->scale);
    return v;
}

void Evaluator::invalidate_port(std::string_view name) {
    for (NodeId id : tables_.reads.readers(name))
        tables_.memo.erase(id);
}

std::set<std::string> Evaluator::take_written() {
    std::set<std::string> out;
    out.swap(outputs_.written);
    return out;
}

std::unordered_map<std::uint64_t, std::set<std::string>> Evaluator::take_instances() {
    return std::exchange(outputs_.instances, {});
}

std::size_t Evaluator::reset_ports(const std::vector<std::string>& names) {
    std::size_t count = 0;
    for (const std::string& name : names)
        count += tables_.ports.erase(name);
    return count;
}

std::set<std::string> Evaluator::port_names() const {
    std::set<std::string> names;
    for (const auto& kv : tables_.ports)
        names.insert(kv.first);
    for (const auto& kv : tables_.port_errors)
        names.insert(kv.first);
    return names;
}

bool Evaluator::holds_instance_ports() const {
    return std::any_of(tables_.ports.begin(), tables_.ports.end(),
                       [](const auto& kv) { return is_instance_port(kv.first); });
}

bool Evaluator::unwritten_since(const Graph& g, NodeId node, const Memo& m) const {
    auto written = [&](const std::string& name) {
        auto at = tables_.port_revs.find(name);
        return at != tables_.port_revs.end() && at->second > m.verified_at;
    };
    if (const auto* port = g.node(node).as<Op::Port>(); port && written(port->name))
        return false;
    const ReadSet* rs = tables_.reads.find(node);
    return rs && std::none_of(rs->begin(), rs->end(), written);
}

void Evaluator::merge_walk(std::span<const WalkMemo> memos, bool written_since) {
    for (const WalkMemo& m : memos) {
        if (written_since && m.memo.result.is_limit_failure())
            continue;
        if (const Memo* held = tables_.memo.find(m.node); held && held->verified_at >= m.memo.verified_at)
            continue;
        tables_.memo.set(m.node, m.memo);
        tables_.reads.set(m.node, m.reads);
    }
}

bool Evaluator::holds_limit_failure() const {
    return std::any_of(tables_.port_errors.begin(), tables_.port_errors.end(),
                       [](const auto& kv) { return kv.second.limit(); }) ||
           tables_.memo.holds_limit_failure();
}

void Evaluator::forget_limit_failures() {
    tables_.memo.erase_limit_failures();
    std::erase_if(tables_.port_errors, [](const auto& kv) { return kv.second.limit(); });
}

void Evaluator::forget_limit_failures_unless(const std::function<bool(NodeId)>& held) {
    tables_.memo.erase_limit_failures(held);
}

void Evaluator::forget_memos() {
    tables_.memo = {};
    tables_.reads = {};
    restart();
}

} // namespace glimmer::eval
