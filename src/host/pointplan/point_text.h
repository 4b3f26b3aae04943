#pragma once
// The texts of a compiled point that are not its message: the Go-style
// "%+v" of the point and the success line of a poll.

#include <string>
#include <string_view>

namespace driver {

// What a point's success line starts with; the point's text follows.
inline constexpr std::string_view kSuccessLineHead = "读取并发送消息成功:files=";

// "%v" of a float64 (bits 64) or float32 (bits 32), appended: what
// gofmt::floatV gives, without temporaries.
void appendFloatV(std::string& out, double v, int bits);

}  // namespace driver
