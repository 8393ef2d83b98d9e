#pragma once
// The API's description document (OpenAPI 3.0), made from the route table.
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "api/route.hpp"

namespace qel::api {

// Every versioned route under its version prefix, tagged with its version (the tag tells the
// `alias` it is also served under), and the unversioned routes at their paths.
nlohmann::json openapi_document(const std::vector<route>& versioned,
                                const std::vector<route>& unversioned, std::string_view alias);

}  // namespace qel::api
