// The end-to-end tests' names for the shared loopback server of tests/testing: it serves a folder
// of pages and collects the reports they POST back.
#pragma once

#include "testing/http_server.hpp"

namespace e2e {

using testing_support::HttpServer;
using testing_support::unused_port;

}  // namespace e2e
