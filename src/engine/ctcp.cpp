// Answers to the CTCP requests VERSION, PING, TIME and CLIENTINFO, when the
// program asks for them (Config::CTCPReplies).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "internal/split.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/event.hpp"
#include "irc/time.hpp"

namespace irc::internal {
namespace {

// text without the bytes that would end the line or the CTCP framing.
std::string framable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\x01' && c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

void appendTwoDigits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string Engine::Rfc1123(const Timestamp& t) {
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                               "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                                 "May", "Jun", "Jul", "Aug",
                                                 "Sep", "Oct", "Nov", "Dec"};
  const auto local = floor<seconds>(t.utc) + seconds(t.offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{local - day};
  std::string out;
  out.reserve(31);
  out += kDays[weekday(day).c_encoding()];
  out += ", ";
  appendTwoDigits(out, static_cast<unsigned>(date.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  appendTwoDigits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
  out += ' ';
  out += t.offsetSeconds < 0 ? '-' : '+';
  const auto offset = static_cast<unsigned>(
      std::abs(static_cast<std::int64_t>(t.offsetSeconds)) / 60);
  appendTwoDigits(out, offset / 60);
  appendTwoDigits(out, offset % 60);
  return out;
}

void Engine::ctcpRequest(Client& client, Event& event) {
  const Config& config = client.Settings();
  if (!config.CTCPReplies || event.Nick.empty()) return;
  ClientAccess access(client);
  // The own echo of a request to a channel or to someone else; a request
  // to the own nick (a lag check) is answered.
  if (access.IsOwn(event.Nick) &&
      (event.Args.empty() || !access.IsOwn(event.Args.front()))) {
    return;
  }
  // One answer a second at most, so that a flood of requests cannot make
  // the server drop the client for flooding.
  EngineState& state = access.Loop();
  const auto now = std::chrono::steady_clock::now();
  if (state.lastCtcpReply && now - *state.lastCtcpReply < kCtcpReplyPeriod) {
    return;
  }

  std::string_view command;
  std::string text;
  const std::string& name = event.Name();
  if (name == "ctcp.version") {
    command = "VERSION";
    text = framable(config.Version);
  } else if (name == "ctcp.ping") {
    command = "PING";
    text = framable(event.Text);
  } else if (name == "ctcp.time") {
    command = "TIME";
    text = Rfc1123(Timestamp::Now());
  } else {
    command = "CLIENTINFO";
    text = kCtcpCommands;
  }

  // One line however long the text: what does not fit is left off.
  const RelayFrame frame =
      OwnFrame(client.ISupport(), client.Nick(), client.User(), client.Host(),
               "NOTICE", event.Nick, command);
  const auto parts = SplitText(text, TextRoom(frame));
  std::string body = "\x01";
  body += command;
  if (!parts.empty()) {
    body += ' ';
    body += parts.front();
  }
  body += '\x01';
  if (!client.SendNotice(event.Nick, body)) state.lastCtcpReply = now;
}

}  // namespace irc::internal
