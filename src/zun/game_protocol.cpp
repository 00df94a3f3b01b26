// The message protocol with the running game: which messages count, when the game's send is
// acknowledged, and the handling of each message by its id (game_messages.hpp): the user id, the
// ticket and the server list for the game, voice rooms, popups and web pages, game events and
// phases, and the exit report.
#include "zun/game.hpp"

#include "zun/launcher.hpp"
#include "zun/log.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"

namespace zun {

// Takes a frame from any connection. Exit reports count from any process. Other ids count only
// from the game's window or, before there is one, from a peer whose pid is the started game's.
// Whether the result goes out before or after handling depends on acknowledged_early. With a late
// result, the game's send stays blocked while handle_message asks the page or calls SendToGame.
void GameSide::OnCopyData(const ConnectionPtr& conn, std::uint32_t id, std::uint32_t seq,
                          const std::string& payload) {
  const std::uint32_t game_pid = started_.game_process_id;
  const bool from_game_process = static_cast<std::uint32_t>(conn->peer_pid) == game_pid;
  bool accepted = id == GL_EXIT_CODE || id == GL_EXIT_CRASH;
  if (!accepted) {
    // With no game started (pid 0) and no window, everything but exit reports is refused.
    accepted =
        session_.game_window ? conn == session_.game_window : game_pid != 0 && from_game_process;
  }
  if (!accepted) {
    reply_result(conn, seq);  // dropped without a log line; the sender's wait still ends
    return;
  }
  // Only the game's own process becomes the game's window (an exit report from a helper
  // process must not take the game's place).
  if (started_.game_process && !session_.game_window && from_game_process) {
    session_.game_window = conn;
  }
  // on_timer reports this id as the end detail when the exit report's last value is 0xFFFFFFFF.
  session_.last_message_id = id;
  log("CLIENT MESSAGE [%u]", id);
  // GL_REQUEST_ARBITER (5) is not in the late list, so the game's send returns before the server
  // list follows. GL_REQUEST_TICKET (3) is in it, so LG_REQUEST_TICKET reaches the game before its
  // send ends.
  const bool early = acknowledged_early(id);
  if (early) reply_result(conn, seq);
  handle_message(id, payload);
  if (!early) reply_result(conn, seq);
}

void GameSide::handle_message(std::uint32_t id, const std::string& payload) {
  const std::size_t size = payload.size();
  // Known ids return inside the switch; anything else falls through to the game-event path below.
  switch (id) {
    case GL_REQUEST_USER_ID:
      GetUserId();
      return;
    case GL_REQUEST_TICKET:
      log("GL_REQUEST_TICKET");
      GetTicket();
      log("LG_REQUEST_TICKET");
      SendToGame(LG_REQUEST_TICKET, owner_.ticket);
      return;
    case GL_REQUEST_ARBITER:
      arbiter(payload);
      return;
    case GL_CHAR_NAME:
      if (size > 0) {
        session_.char_name = utf::from_utf16le(payload);
        log("CharName changed [%s]", loggable(session_.char_name).c_str());
      } else {
        session_.char_name.clear();
      }
      return;
    case GL_MAKE_ROOM:
      talk_.MakeRoom(session_.char_name);
      return;
    case GL_JOIN_ROOM:
      if (!talk_.JoinRoom(sanitize_utf8(payload), session_.char_name)) {
        log("GL_JOIN_ROOM");
        SendToGame(LG_JOIN_ROOM);
      }
      return;
    case GL_LEAVE_ROOM:
      log("GL_LEAVE_ROOM");
      if (!talk_.LeaveRoom()) SendToGame(LG_LEAVE_ROOM);
      return;
    case GL_APPLY_VOL:
    case GL_APPLY_MIC:
      return;
    case GL_SET_VOL:
      log("GL_SET_VOL");
      if (size != 4) log("invalid set vol size : %d", static_cast<int>(size));
      return;
    case GL_SET_MIC:
      log("GL_SET_MIC");
      if (size != 4) log("invalid set mic size : %d", static_cast<int>(size));
      return;
    case GL_SILENCE_USER:
      log("GL_SILENCE_USER");
      return;
    case GL_OPEN_POPUP:
      if (size == 4) {
        OpenPopup(static_cast<std::int32_t>(get_u32(payload)));
      } else {
        log("invalid page id size : %d", static_cast<int>(size));
      }
      return;
    case GL_OPEN_WEBPAGE: {
      if (size < 4) {
        log("invalid page id size : %d", static_cast<int>(size));
        return;
      }
      const auto page_id = static_cast<std::int32_t>(get_u32(payload));
      std::string url, cookie;
      // The text after the 4-byte page id is UTF-16LE. The reply is the page id, then "url|cookie"
      // in UTF-16LE, then two zero bytes ending the text.
      OpenWebpage(page_id, utf::from_utf16le(std::string_view(payload).substr(4)), url, cookie);
      std::string reply;
      put_u32(reply, static_cast<std::uint32_t>(page_id));
      reply += utf::to_utf16le(url + "|" + cookie);
      reply.append(2, '\0');
      SendToGame(LG_OPEN_WEBPAGE, reply);
      return;
    }
    case GL_INIT:
      if (size != 520) log("invalid init data size : %d", static_cast<int>(size));
      return;
    case GL_EXIT_CODE:
      if (size == 12) {
        // Three little-endian values at offsets 0, 4 and 8. on_timer uses the second as a flag and
        // the third as the code and detail.
        session_.exit_report = {get_u32(payload, 0), get_u32(payload, 4), get_u32(payload, 8)};
        log("GameExitcode %x", session_.exit_report[2]);
      } else {
        log("invalid exit code size : %d", static_cast<int>(size));
      }
      return;
    case GL_EXIT_CRASH:
      log("GameExitCrash");
      return;
    case GL_VALUE_PAIR:
    case GL_TEXT_PAIR:
      return;
    default:
      break;
  }
  // Unlisted ids below 1000 (such as 9 or 14) are dropped. Unlisted ids of 1000 and up go to the
  // page and may move the phase; for example, 1006 also marks the list for a fresh fetch.
  if (id < first_game_event || id == no_message) return;  // not of the protocol: ignored
  if (id == GL_EVENT_REFRESH_LIST) session_.refresh_list = true;
  GameEvent(id);
  update_phase(id);
}

// Only the four phase events move the phase, and re-entering the current phase does nothing. Going
// from phase 1 to 2 (id 1004) sets refresh_list. From phase 0 no rule exists, so nothing extra
// happens. Leaving phase 4 leaves the voice room.
void GameSide::update_phase(std::uint32_t id) {
  const PhaseRule* entered = phase_entered_by(id);
  if (!entered || entered->phase == session_.game_phase) return;
  if (const PhaseRule* left = phase_rule(session_.game_phase)) {
    if (left->refresh_on_leave) session_.refresh_list = true;
    if (left->leave_room_on_leave) talk_.LeaveRoom();
  }
  session_.game_phase = entered->phase;
}

void GameSide::GetUserId() {
  if (!owner_.user_id.empty()) {
    log("user id : %s", loggable(owner_.user_id).c_str());
    SendToGame(LG_REQUEST_USER_ID, utf::to_utf16le(owner_.user_id));
  } else {
    SendToGame(LG_REQUEST_USER_ID);
  }
}

// An empty page answer keeps the previous ticket, which is still sent to the game.
void GameSide::GetTicket() {
  const std::string answer = owner_.page().ask("l2w_getOTP");
  if (!answer.empty()) {
    owner_.ticket = answer;
    // The ticket is a login secret: its value stays out of the log.
    log("Ticket acquired [%d bytes]", static_cast<int>(answer.size()));
  }
  log("ticket data length [%d]", static_cast<int>(owner_.ticket.size()));
}

// Only a payload of exactly 4 bytes gives a column; any other size means column 0. A negative
// column forces a fresh fetch from column 0. refresh_list is cleared only after a completed send,
// so a failed send keeps the next request fetching afresh.
void GameSide::arbiter(const std::string& payload) {
  auto column = payload.size() == 4 ? static_cast<std::int32_t>(get_u32(payload)) : 0;
  log("GL_REQUEST_ARBITER [%d]", column);
  if (column < 0) {
    session_.refresh_list = true;
    column = 0;
  }
  const std::string bytes = owner_.server_list.build_arbiter(column, session_.refresh_list, [this] {
    return sanitize_utf8(owner_.page().ask("l2w_getUserCharCnt"));
  });
  if (!started_.game_process) return;
  // process_ended reaps the exited game; after forget_game, the next watch tick finds no game and
  // reports its end.
  if (process_ended(started_.game_process)) {
    forget_game();
    return;
  }
  if (session_.game_window) {
    log("LG_REQUEST_ARBITER");
    if (SendToGame(LG_REQUEST_ARBITER, bytes)) session_.refresh_list = false;
  }
}

void GameSide::GameEvent(std::uint32_t id) {
  // These ids are handled elsewhere or kept from the page; the page is asked about every other
  // event.
  if (id == GL_INIT || id == GL_EVENT_QUIET || id == GL_EXIT_CODE || id == GL_EXIT_CRASH) return;
  log("GameEvent : %u", id);
  owner_.page().ask("l2w_gameEvent", {Page::number(id)});
}

void GameSide::OpenPopup(std::int32_t id) {
  log("OpenPopup : %d", id);
  owner_.page().ask("l2w_openPopup", {Page::number(id)});
}

void GameSide::OpenWebpage(std::int32_t id, const std::string& text, std::string& url,
                           std::string& cookie) {
  log("OpenWebpage in game %d (%s)", id, loggable(text).c_str());
  const std::string answer =
      sanitize_utf8(owner_.page().ask("l2w_getWebLinkUrl", {Page::number(id), Page::text(text)}));
  // The cookie is never filled here, so the reply carries the url followed by a bare "|".
  url.clear();
  cookie.clear();
  if (!answer.empty()) {
    url = answer;
    log("OpenWebpage url : %s, cookie : %s", loggable(url).c_str(), loggable(cookie).c_str());
  } else {
    log("FAILED %s", "l2w_getWebLinkUrl");
  }
}

}  // namespace zun
