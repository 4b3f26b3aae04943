// The compiled point's "%+v" text and success line: the fixed parts
// rendered when the plan was made, the values formatted here without
// temporaries.
#include <charconv>
#include <cmath>

#include "common/json/forms.h"
#include "host/pointplan/point_plan.h"
#include "host/pointplan/point_text.h"

namespace driver {

void appendFloatV(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (bits == 32) v = static_cast<float>(v);
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // Shortest digits d1 d2 … and the point's place: value = 0.d1d2… × 10^dp.
  char buf[40];
  const auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                                            std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  char digits[24];
  int nd = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  const int dp = exp + 1;
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, a).ptr);
    return;
  }
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  const int frac = nd - dp > 0 ? nd - dp : 0;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      const int j = dp + i;
      out.push_back(j >= 0 && j < nd ? digits[j] : '0');
    }
  }
}

namespace {

template <class I>
void appendInt(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// "%v" of a value as entity::formatV writes it; with Json, JSON-escaped.
template <bool Json>
void appendValueV(std::string& out, const PointValue& v) {
  using Kind = PointValue::Kind;
  switch (v.kind) {
    case Kind::Missing:
    case Kind::Absent:
      out += Json ? "\\u003cnil\\u003e" : "<nil>";
      return;
    case Kind::Int:
      appendInt(out, v.i);
      return;
    case Kind::Uint:
      appendInt(out, v.u);
      return;
    case Kind::Float32:
      appendFloatV(out, v.f32, 32);
      return;
    case Kind::Float64:
      appendFloatV(out, v.f64, 64);
      return;
    case Kind::Bool:
      out += v.b ? "true" : "false";
      return;
    case Kind::Text:
      if constexpr (Json)
        jsonw::appendJsonStringContent(out, v.text);
      else
        out += v.text;
      return;
    case Kind::Bytes:
      out.push_back('[');
      for (size_t i = 0; i < v.text.size(); ++i) {
        if (i) out.push_back(' ');
        appendInt(out, static_cast<unsigned>(static_cast<unsigned char>(v.text[i])));
      }
      out.push_back(']');
      return;
    case Kind::Other:
      if constexpr (Json)
        jsonw::appendJsonStringContent(out, entity::formatV(*v.other));
      else
        out += entity::formatV(*v.other);
      return;
  }
}

}  // namespace

// Every cut between the pieces here has an ASCII byte on one side (':'
// before an id, a name or a value; ' ' after an id or a name; '}' after a
// value; '=' and '[' around the device's head), so the pieces escaped one
// by one are the text escaped as a whole.
template <bool Json>
void PointPlan::appendText(std::string& out, std::span<const PointValue> values, int64_t unixMs) const {
  const size_t n = std::min(values.size(), body_->tags.size());
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (values[i].kind == PointValue::Kind::Missing) continue;
    if (!first) out.push_back(' ');
    first = false;
    const TagPlan& t = body_->tags[i];
    out += "{Tag:{ID:";
    out += text(Json ? t.idJson : t.id);
    out += " Name:";
    out += text(Json ? t.nameJson : t.name);
    out += text(Json ? t.rulesJson : t.rulesText);
    out += " Value:";
    appendValueV<Json>(out, values[i]);
    out.push_back('}');
  }
  out += "] UnixTime:";
  appendInt(out, unixMs);
  out += Json ? body_->textTailJson : body_->textTail;
}

void PointPlan::appendPointText(std::string& out, std::span<const PointValue> values, int64_t unixMs) const {
  out += textHead_;
  appendText<false>(out, values, unixMs);
}

void PointPlan::writeSuccessLine(std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch) const {
  scratch.line.assign(kSuccessLineHead);
  appendPointText(scratch.line, values, unixMs);
}

void PointPlan::writeSuccessJson(std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch) const {
  static const std::string head = [] {
    std::string quoted(1, '"');
    jsonw::appendJsonStringContent(quoted, kSuccessLineHead);
    return quoted;
  }();
  scratch.line.assign(head);
  scratch.line += textHeadJson_.empty() ? textHead_ : textHeadJson_;
  appendText<true>(scratch.line, values, unixMs);
  scratch.line.push_back('"');
}

}  // namespace driver
