// Sources over trees: a generic value, and content buffered by an enumeration.
#include "common/json/detail/codec.hpp"

namespace common::json::detail {
namespace {

struct ValueTree {
  using Node = Value;
  using MemberIt = Value::object_t::const_iterator;

  static Kind kind(const Value& v) {
    switch (v.type()) {
      case Value::value_t::boolean: return Kind::boolean;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: return Kind::number;
      case Value::value_t::string: return Kind::string;
      case Value::value_t::array: return Kind::array;
      case Value::value_t::object: return Kind::object;
      default: return Kind::null;
    }
  }
  static Number number(const Value& v) {
    Number n;
    if (v.is_number_unsigned()) {
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < 0) {
        n.cls = Number::Class::negative_integer;
        n.i = i;
      } else {
        n.u = static_cast<std::uint64_t>(i);
      }
    } else {
      n.cls = Number::Class::floating;
      n.f = v.get<double>();
    }
    return n;
  }
  static bool boolean(const Value& v) { return v.get<bool>(); }
  static const std::string& text(const Value& v) { return v.get_ref<const std::string&>(); }
  static std::size_t size(const Value& v) { return v.size(); }
  static const Value& at(const Value& v, std::size_t i) { return v.get_ref<const Value::array_t&>()[i]; }
  static MemberIt members_begin(const Value& v) { return v.get_ref<const Value::object_t&>().begin(); }
  static MemberIt members_end(const Value& v) { return v.get_ref<const Value::object_t&>().end(); }
  static const std::string& key(MemberIt it) { return it->first; }
  static const Value& member(MemberIt it) { return it->second; }

  static Value to_value(const Value& v) { return v; }
  static Content to_content(const Value& v) {
    Content c;
    c.kind = kind(v);
    switch (c.kind) {
      case Kind::null: break;
      case Kind::boolean: c.boolean = v.get<bool>(); break;
      case Kind::number: c.number = number(v); break;
      case Kind::string: c.text = text(v); break;
      case Kind::array:
        c.items.reserve(v.size());
        for (const auto& e : v) c.items.push_back(to_content(e));
        break;
      case Kind::object:
        for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) c.members.emplace_back(k, to_content(e));
        break;
    }
    return c;
  }
  static std::string found(const Value& v) { return found_content(to_content_shallow(v)); }
  static Content to_content_shallow(const Value& v) {
    Content c;
    c.kind = kind(v);
    if (c.kind == Kind::boolean) c.boolean = v.get<bool>();
    if (c.kind == Kind::number) c.number = number(v);
    if (c.kind == Kind::string) c.text = text(v);
    return c;
  }
};

struct ContentTree {
  using Node = Content;
  using MemberIt = std::vector<ContentMember>::const_iterator;

  static Kind kind(const Content& c) { return c.kind; }
  static Number number(const Content& c) { return c.number; }
  static bool boolean(const Content& c) { return c.boolean; }
  static const std::string& text(const Content& c) { return c.text; }
  static std::size_t size(const Content& c) { return c.items.size(); }
  static const Content& at(const Content& c, std::size_t i) { return c.items[i]; }
  static MemberIt members_begin(const Content& c) { return c.members.begin(); }
  static MemberIt members_end(const Content& c) { return c.members.end(); }
  static const std::string& key(MemberIt it) { return it->first; }
  static const Content& member(MemberIt it) { return it->second; }

  static Value to_value(const Content& c) {
    switch (c.kind) {
      case Kind::null: return Value(nullptr);
      case Kind::boolean: return Value(c.boolean);
      case Kind::number:
        switch (c.number.cls) {
          case Number::Class::unsigned_integer: return Value(c.number.u);
          case Number::Class::negative_integer: return Value(c.number.i);
          case Number::Class::floating: return Value(c.number.f);
        }
        return Value(nullptr);
      case Kind::string: return Value(c.text);
      case Kind::array: {
        Value a = Value::array();
        for (const auto& e : c.items) a.push_back(to_value(e));
        return a;
      }
      case Kind::object: {
        Value o = Value::object();
        auto& m = o.get_ref<Value::object_t&>();
        for (const auto& [k, e] : c.members) m.insert_or_assign(k, to_value(e));
        return o;
      }
    }
    return Value(nullptr);
  }
  static Content to_content(const Content& c) { return c; }
  static std::string found(const Content& c) { return found_content(c); }
};

template <class Tree>
class TreeSource final : public Source {
  using Node = typename Tree::Node;

public:
  // `movable`: the tree belongs to the reader, so strings and values may be moved out.
  TreeSource(const Node& root, Flavor flavor, std::optional<Position> where, bool movable = false)
      : Source(flavor), cur_(&root), where_(where), movable_(movable) {}

  Result<Kind> peek() override { return Tree::kind(*cur_); }
  Result<bool> read_bool() override { return Tree::boolean(*cur_); }
  Result<Number> read_number() override { return Tree::number(*cur_); }
  Result<std::string> read_string() override {
    if (movable_) return std::move(const_cast<std::string&>(Tree::text(*cur_)));
    return Tree::text(*cur_);
  }
  Result<void> read_null() override { return {}; }
  Result<Value> read_value() override {
    if constexpr (std::is_same_v<Node, Value>) {
      if (movable_) return std::move(const_cast<Value&>(*cur_));
    }
    return Tree::to_value(*cur_);
  }
  Result<void> skip_value() override { return {}; }
  Result<Content> read_content() override { return Tree::to_content(*cur_); }

  Result<void> begin_array() override {
    Frame f;
    f.node = cur_;
    frames_.push_back(f);
    return {};
  }
  Result<bool> next_element() override {
    Frame& f = frames_.back();
    if (f.index < Tree::size(*f.node)) {
      cur_ = &Tree::at(*f.node, f.index++);
      return true;
    }
    frames_.pop_back();
    return false;
  }
  Result<void> end_array(std::size_t taken) override {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t total = Tree::size(*f.node);
    if (f.index >= total) return {};
    if (flavor() == Flavor::value) return error(invalid_length(total, "fewer elements in array"));
    return error(invalid_length(total, std::to_string(taken) + (taken == 1 ? " element in sequence" : " elements in sequence")));
  }

  Result<void> begin_object() override {
    Frame f;
    f.node = cur_;
    f.it = Tree::members_begin(*cur_);
    frames_.push_back(f);
    return {};
  }
  Result<std::optional<std::string_view>> next_key() override {
    Frame& f = frames_.back();
    if (f.it != Tree::members_end(*f.node)) {
      const auto it = f.it++;
      cur_ = &Tree::member(it);
      return std::optional<std::string_view>(Tree::key(it));
    }
    frames_.pop_back();
    return std::optional<std::string_view>();
  }

  Error invalid_type(std::string_view expected) override {
    return error(detail::invalid_type(Tree::found(*cur_), expected));
  }
  Error error(std::string message) override {
    if (where_)
      message += " at line " + std::to_string(where_->line) + " column " + std::to_string(where_->column);
    return Error(std::move(message));
  }
  std::optional<Position> position() const override { return where_; }

private:
  struct Frame {
    const Node* node = nullptr;
    std::size_t index = 0;
    typename Tree::MemberIt it{};
  };
  const Node* cur_;
  std::optional<Position> where_;
  bool movable_;
  std::vector<Frame> frames_;
};

// A content source that owns its content.
class OwnedContentSource final : public Source {
public:
  OwnedContentSource(Content content, Flavor flavor, std::optional<Position> where)
      : Source(flavor), content_(std::move(content)), inner_(content_, flavor, where, true) {}

  Result<Kind> peek() override { return inner_.peek(); }
  Result<bool> read_bool() override { return inner_.read_bool(); }
  Result<Number> read_number() override { return inner_.read_number(); }
  Result<std::string> read_string() override { return inner_.read_string(); }
  Result<void> read_null() override { return inner_.read_null(); }
  Result<Value> read_value() override { return inner_.read_value(); }
  Result<void> skip_value() override { return inner_.skip_value(); }
  Result<Content> read_content() override { return inner_.read_content(); }
  Result<void> begin_array() override { return inner_.begin_array(); }
  Result<bool> next_element() override { return inner_.next_element(); }
  Result<void> end_array(std::size_t taken) override { return inner_.end_array(taken); }
  Result<void> begin_object() override { return inner_.begin_object(); }
  Result<std::optional<std::string_view>> next_key() override { return inner_.next_key(); }
  Error invalid_type(std::string_view expected) override { return inner_.invalid_type(expected); }
  Error error(std::string message) override { return inner_.error(std::move(message)); }
  std::optional<Position> position() const override { return inner_.position(); }

private:
  Content content_;
  TreeSource<ContentTree> inner_;
};

}  // namespace

std::unique_ptr<Source> content_source(Content content, Flavor flavor, std::optional<Position> where) {
  return std::make_unique<OwnedContentSource>(std::move(content), flavor, where);
}

std::unique_ptr<Source> value_source(const Value& value) {
  return std::make_unique<TreeSource<ValueTree>>(value, Flavor::value, std::nullopt);
}

std::unique_ptr<Source> value_source(Value&& value) {
  return std::make_unique<TreeSource<ValueTree>>(value, Flavor::value, std::nullopt, true);
}

}  // namespace common::json::detail
