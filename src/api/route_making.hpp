#pragma once
// Shorthands for the route tables: a route is its method, path, names, reply and handler.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/frame.hpp"

namespace qel::api {

// A GET route that only reads (HEAD may run it).
route get(std::string path, std::string handler_name, std::string summary, nlohmann::json schema,
          std::function<reply(const call&)> handler);

// A POST route, which changes something.
route post(std::string path, std::string handler_name, std::string summary, body_kind body,
           nlohmann::json schema, std::function<reply(const call&)> handler);

}  // namespace qel::api
