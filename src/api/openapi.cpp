/*
 * Builds an OpenAPI 3.0.3 document from lists of routes. Each route becomes one operation through
 * describe, which calls body_schema when the route takes a body; openapi_document then files it
 * under its path and method. Versioned routes get their version in front of the path and as a tag,
 * unversioned ones neither.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.hpp"

namespace qel::api {
namespace {

nlohmann::json body_schema(const body_shape& shape) {
    // An open shape is described without its fields, so a client is told only that an object is
    // expected.
    if (shape.open) return {{"type", "object"}, {"title", shape.title}};
    nlohmann::json required = nlohmann::json::array();
    nlohmann::json properties = nlohmann::json::object();
    // Every listed field is both required and a string; nothing here marks a single one as
    // optional.
    for (const std::string_view field : shape.fields) {
        required.push_back(field);
        properties[std::string(field)] = {{"type", "string"}};
    }
    return {{"type", "object"},
            {"title", shape.title},
            {"required", std::move(required)},
            {"properties", std::move(properties)}};
}

nlohmann::json describe(const route& r) {
    nlohmann::json op = {{"operationId", r.handler_name}, {"summary", r.summary}};
    nlohmann::json responses = {
        {"200",
         {{"description", "Success"},
          {"content", {{"application/json", {{"schema", r.reply_schema}}}}}}},
        {"500", {{"description", "The operation failed"}}}};
    const body_shape* body = shape_of(r.body);
    // Only a route with a body or a query can be refused for its input, so the others do not list
    // 400 and 422.
    if (body || !r.query.empty()) {
        responses["400"] = {{"description", "Malformed request"}};
        responses["422"] = {{"description", "Missing or mistyped input"}};
    }
    // Entries of a security array are alternatives in OpenAPI, so bearer and session stand in
    // separate objects; both names in one object would demand both at once.
    if (r.needs != role::anyone) {
        responses["401"] = {{"description", "Sign in or send a token first (other computers)"}};
        responses["403"] = {{"description", "The account's role does not allow it"}};
        // Clients on this computer need neither; others one of the two, with this role.
        op["security"] = {{{"bearer", nlohmann::json::array()}},
                          {{"session", nlohmann::json::array()}}};
    } else {
        // An empty array states that no sign-in is needed, which differs from leaving the key out:
        // then a document-wide default would apply.
        op["security"] = nlohmann::json::array();
    }
    op["x-qel-role"] = role_name(r.needs);
    op["responses"] = responses;
    if (body) {
        op["requestBody"] = {{"required", !body->optional},
                             {"content", {{"application/json", {{"schema", body_schema(*body)}}}}}};
    }
    // push_back turns the still missing "parameters" into an array, so a route without a query
    // gets no such key.
    for (const auto& param : r.query) {
        op["parameters"].push_back(
            {{"name", param.name},
             {"in", "query"},
             {"required", param.required},
             {"description", param.description},
             {"schema", param.kind == param_kind::index
                            ? nlohmann::json{{"type", "integer"}, {"minimum", 0}}
                            : nlohmann::json{{"type", "string"}}}});
    }
    return op;
}

}  // namespace

nlohmann::json openapi_document(const std::vector<route>& versioned,
                                const std::vector<route>& unversioned, std::string_view alias) {
    nlohmann::json doc = {{"openapi", "3.0.3"},
                          {"info",
                           {{"title", "QEL Sensors REST API"},
                            {"description", "API for interaction with the QEL Sensors pH Sensor."},
                            {"version", "1.0.0"}}},
                          {"paths", nlohmann::json::object()}};
    doc["components"]["securitySchemes"] = {
        {"bearer",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description",
           "A token an admin made (POST /v1.1/addToken); its role is in x-qel-role"}}},
        {"session",
         {{"type", "apiKey"},
          {"in", "cookie"},
          {"name", "qel_session"},
          {"description",
           "The page's sign-in (POST /v1.1/login), with the header X-QEL-Request"}}}};
    // The alias is told by a tag, so that the description stays the API's own one line.
    std::set<std::string> versions;
    for (const auto& r : versioned) {
        const std::string version = version_prefix(r.major, r.minor);
        auto operation = describe(r);
        operation["tags"] = {version.substr(1)};
        // OpenAPI keys methods in lower case, and routes sharing a path gather in one object; the
        // same path and method twice would keep the last.
        doc["paths"][version + r.path][ascii_lower(r.method)] = std::move(operation);
        versions.insert(version);
    }
    // Coming from a set, each version gets one tag however many routes it has, in sorted order.
    for (const auto& version : versions) {
        doc["tags"].push_back(
            {{"name", version.substr(1)},
             {"description", "Every route of " + version.substr(1) +
                                 " is also served under the alias " + std::string(alias) + "."}});
    }
    for (const auto& r : unversioned) doc["paths"][r.path][ascii_lower(r.method)] = describe(r);
    return doc;
}

}  // namespace qel::api
