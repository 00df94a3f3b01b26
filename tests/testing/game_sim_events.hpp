// game-sim's output read back: one event for each JSON line the stand-in game printed (the line
// formats are in docs/game-transport.md). Plain text scanning, so that lines of megabytes (a
// large server list) read as fast as short ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

struct GameSimEvent {
  std::string line;     // the whole line
  std::string event;    // its "event": start, connected, send, result, recv, closed, exit, ...
  long id = -1;         // its "id", -1 when it has none
  std::string payload;  // recv: the payload bytes (its "hex" decoded)
};

// The text of the string field `name` of a line ("" when absent), for values without JSON
// escapes: event names, hex digits, paths without quotes or backslashes (the start line's
// "window" and "cwd").
inline std::string game_sim_field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t start = line.find(key);
  if (start == std::string::npos) return {};
  const std::size_t from = start + key.size();
  const std::size_t end = line.find('"', from);
  return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

namespace game_sim_detail {

inline long number_field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t start = line.find(key);
  if (start == std::string::npos) return -1;
  long value = -1;
  for (std::size_t i = start + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9';
       ++i) {
    value = (value < 0 ? 0 : value * 10) + (line[i] - '0');
  }
  return value;
}

inline std::string unhex(const std::string& hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return bytes;
}

}  // namespace game_sim_detail

// Every line of `file` in order; empty when the file cannot be read.
inline std::vector<GameSimEvent> read_game_sim_events(const std::filesystem::path& file) {
  std::vector<GameSimEvent> events;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    GameSimEvent e;
    e.event = game_sim_field(line, "event");
    e.id = game_sim_detail::number_field(line, "id");
    e.payload = game_sim_detail::unhex(game_sim_field(line, "hex"));
    e.line = std::move(line);
    events.push_back(std::move(e));
  }
  return events;
}

// The payloads of the messages with `id` that the game received from the launcher, in order.
inline std::vector<std::string> received(const std::vector<GameSimEvent>& events, long id) {
  std::vector<std::string> payloads;
  for (const GameSimEvent& e : events) {
    if (e.event == "recv" && e.id == id) payloads.push_back(e.payload);
  }
  return payloads;
}

}  // namespace testing_support
