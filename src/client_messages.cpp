// Messages, notices, actions and replies of Client, through the send queue.
#include <string>
#include <string_view>
#include <vector>

#include "internal/bounded_queue.hpp"
#include "internal/split.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"

namespace irc {
namespace {

// Turns text into PRIVMSG and NOTICE lines for the send queue. The public calls choose the
// command, the CTCP word and the target, and sendText does the rest: it checks target and text,
// cuts the text at line breaks, lets SplitMessage divide each line for a frame built from the
// client's own identity, and queues the result in one call. A failed check queues nothing.
bool validTarget(std::string_view target) {
  return !target.empty() && target.front() != ':' &&
         target.find_first_of(std::string_view(" \r\n\0", 4)) ==
             std::string_view::npos;
}

}  // namespace

std::error_code Client::SendMessage(std::string_view target,
                                    std::string_view text) {
  return sendText("PRIVMSG", {}, target, text);
}

std::error_code Client::SendNotice(std::string_view target,
                                   std::string_view text) {
  return sendText("NOTICE", {}, target, text);
}

std::error_code Client::SendAction(std::string_view target,
                                   std::string_view text) {
  return sendText("PRIVMSG", "ACTION", target, text);
}

// Answers where the conversation is. With the own nick "bot", a message from "ann" to "#c" is
// answered in "#c", and one from "ann" to "bot" goes back to "ann".
std::error_code Client::Reply(const Event& event, std::string_view text) {
  const std::string_view to =
      event.Args.empty() ? std::string_view() : event.Args.front();
  const std::string own = Nick();
  const bool toOther = !to.empty() && to != own;
  if (toOther && (isupport.IsChannel(to) || Channel(to))) {
    return SendMessage(to, text);
  }
  // The client's own message to someone else: the answer goes to that partner, not back to itself.
  if (toOther && !own.empty() && event.Nick == own) {
    return SendMessage(to, text);
  }
  return SendMessage(event.Nick, text);
}

std::error_code Client::sendText(std::string_view command,
                                 std::string_view ctcp, std::string_view target,
                                 std::string_view text) {
  if (!validTarget(target)) return ErrInvalidTarget;
  if (text.find('\0') != std::string_view::npos) return ErrInvalidText;

  const std::string nick = Nick();
  const std::string user = User();
  const std::string host = Host();
  const internal::RelayFrame frame =
      internal::OwnFrame(isupport, nick, user, host, command, target, ctcp);
  std::string head;
  // The 3 covers the space and the " :", so "PRIVMSG #c :" takes 7 + 2 + 3 = 12.
  head.reserve(command.size() + target.size() + 3);
  head.append(command).append(" ").append(target).append(" :");

  std::vector<std::string> lines;
  // Empty text makes no lines and still counts as success.
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    for (const std::string& part : internal::SplitMessage(line, frame)) {
      lines.push_back(head + part);
    }
    if (end == std::string_view::npos) break;
    // CR LF is one line break; every other CR or LF is one of its own.
    const std::size_t skip =
        text.compare(end, 2, "\r\n") == 0 ? std::size_t{2} : std::size_t{1};
    text.remove_prefix(end + skip);
  }
  sends->PushOverflowAll(lines);
  return {};
}

}  // namespace irc
