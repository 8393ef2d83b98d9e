/*
 * Builds the HTTP routes for signing in and out, for telling a client who it is, and for keeping
 * accounts and tokens. Each handler reads its input, passes the work to the gate or its account
 * book, and shapes the answer as JSON. Changes to accounts and tokens are told in the log and the
 * run once they have succeeded, so a refused one leaves no event. The handlers keep plain pointers
 * to the gate and the store, which must outlive the routes.
 */
#include "api/access_routes.hpp"

#include <spdlog/spdlog.h>

#include "access/accounts.hpp"
#include "api/health.hpp"
#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "base/timestamp.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {
namespace {

nlohmann::json item_json(const access::account_info& a) {
    return {{"name", a.name},
            {"role", access::role_name(a.r)},
            {"created", format_timestamp(a.created)},
            {"last_used", optional_time(a.last_used)}};
}

nlohmann::json item_json(const access::token_info& t) {
    return {{"id", t.id},
            {"name", t.name},
            {"role", access::role_name(t.r)},
            {"created", format_timestamp(t.created)},
            {"last_used", optional_time(t.last_used)}};
}

// The book's accounts or tokens as a JSON list; empty without a book.
template <class Item>
reply listed(access::gate* gate, std::vector<Item> (access::account_book::*items)() const) {
    // The member pointer picks accounts() or tokens(), and the item's type then picks the matching
    // item_json(). Without a gate or a book the list is empty, where the routes that change
    // something refuse through book_of().
    nlohmann::json all = nlohmann::json::array();
    if (gate && gate->book()) {
        for (const auto& item : (gate->book()->*items)()) all.push_back(item_json(item));
    }
    return reply(all);
}

// Throws on a null gate as well as a missing book, so a handler that has called it may use `gate`
// afterwards without a check of its own.
access::account_book& book_of(access::gate* gate) {
    if (!gate || !gate->book()) {
        throw refusal(refusal_kind::unavailable, "accounts are not available in this build");
    }
    return *gate->book();
}

access::role role_of(const std::string& text) {
    const auto r = access::parse_role(text);
    if (!r) throw refusal(refusal_kind::invalid, "role must be viewer, operator or admin");
    return *r;
}

}  // namespace

std::vector<route> access_routes(access::gate* gate, sensor_store& store) {
    sensor_store* s = &store;
    const nlohmann::json object = {{"type", "object"}};
    const nlohmann::json list = {{"type", "array"}, {"items", object}};
    // Who changed the access is said in the run, as every other change is.
    auto tell = [s](const std::string& text) {
        // The text goes to the console and into the run's events, so callers pass names, ids and
        // roles, never a password or a token.
        spdlog::info("{}", text);
        s->add_event("access", text);
        s->sync();
    };
    std::vector<route> routes;

    route login =
        post("/login", "login",
             "Sign in with a name and password: {\"account\", \"role\"}, and the "
             "session's cookie",
             body_kind::sign_in, object, [gate](const call& c) {
                 // A null gate is refused here; a gate without a book is refused by
                 // gate::sign_in() itself.
                 if (!gate) {
                     throw refusal(refusal_kind::unavailable, "signing in is not available here");
                 }
                 const SignIn asked = read_sign_in(c.body);
                 const auto in = gate->sign_in(facts_of(c.http), asked.name, asked.password);
                 reply r(nlohmann::json{{"account", in.who.account},
                                        {"role", access::role_name(in.who.r)}});
                 // The session key travels only in this header; the body names just the account
                 // and the role.
                 r.headers.emplace_back("Set-Cookie", in.cookie);
                 return r;
             });
    // Must be open to all: a client that has not signed in yet has no role to show.
    login.needs = access::role::anyone;
    routes.push_back(login);

    route logout =
        post("/logout", "logout", "End this browser's session", body_kind::none, {{"type", "null"}},
             [gate](const call& c) {
                 reply r(nullptr);
                 // A client without a session still gets the clearing cookie and the same null
                 // answer, so signing out twice does no harm.
                 if (gate) r.headers.emplace_back("Set-Cookie", gate->sign_out(facts_of(c.http)));
                 return r;
             });
    logout.needs = access::role::anyone;
    routes.push_back(logout);

    route who =
        get("/getAccess", "get_access",
            "Who this client is: {\"account\" (null until signed in), \"role\", "
            "\"local\", \"remote_access\", \"secure\", \"sign_in\"}",
            object, [gate](const call& c) {
                const bool known = c.rights != access::role::anyone;
                // gate::identify() names loopback clients "local", and everyone when access is
                // open. A computer on a declared network goes by its address, so this is false for
                // it although it has every right.
                const bool local = c.account == "local";
                return reply(nlohmann::json{
                    {"account", known ? nlohmann::json(c.account) : nlohmann::json()},
                    {"role", access::role_name(c.rights)},
                    {"local", local},
                    {"remote_access", !gate || gate->settings().open ? "open" : "signed-in"},
                    {"secure", c.http.secure},
                    {"sign_in", gate && gate->may_sign_in(facts_of(c.http))}});
            });
    who.needs = access::role::anyone;
    routes.push_back(who);

    route accounts =
        get("/getAccounts", "get_accounts",
            "The accounts: [{\"name\", \"role\", \"created\", \"last_used\"}]", list,
            [gate](const call&) { return listed(gate, &access::account_book::accounts); });
    accounts.needs = access::role::admin;
    routes.push_back(accounts);

    route add = post("/addAccount", "add_account",
                     "Add an account for another computer's user: {\"name\", \"password\" (10 to "
                     "1024 characters), \"role\"}",
                     body_kind::new_account, object, [gate, tell](const call& c) {
                         const NewAccount asked = read_new_account(c.body);
                         // The role is read before the book is touched, so a misspelt one is
                         // refused with nothing added.
                         const auto r = role_of(asked.role);
                         const auto added =
                             book_of(gate).add_account(asked.name, asked.password, r);
                         tell("Account '" + added.name + "' added (" + access::role_name(r) + ")");
                         return reply(item_json(added));
                     });
    add.needs = access::role::admin;
    routes.push_back(add);

    route password =
        post("/setPassword", "set_password",
             "Set an account's password (an admin's, or one's own): {\"name\", "
             "\"password\"}; its sessions end",
             body_kind::sign_in, {{"type", "null"}}, [gate, tell](const call& c) {
                 const SignIn asked = read_sign_in(c.body);
                 // Roles compare in the order of their enum, so this covers those below admin. A
                 // token's account is the token's own name, and a token named "alice" would
                 // otherwise pass for the account "alice" and could set its password; hence
                 // by_token.
                 if (c.rights < access::role::admin && (c.by_token || c.account != asked.name)) {
                     throw refusal(refusal_kind::forbidden,
                                   "only an admin sets another account's password");
                 }
                 book_of(gate).set_password(asked.name, asked.password);
                 // After the new password is in place: ended earlier, a session could be opened
                 // again with the old one in between. When set_password() throws, the sessions
                 // stay. The asker's own session ends too if it is this account's.
                 gate->end_sessions_of(asked.name);
                 tell("Password of '" + asked.name + "' changed");
                 return reply(nullptr);
             });
    // The lowest role an account can have, so people can change their own password; the handler
    // itself holds back the rest.
    password.needs = access::role::viewer;
    routes.push_back(password);

    route remove = post("/removeAccount", "remove_account", "Remove an account; its sessions end",
                        body_kind::none, {{"type", "null"}}, [gate, tell](const call& c) {
                            // Dereferenced without a check, so it relies on the "name" parameter
                            // declared for this route below.
                            const std::string name = *c.query("name");
                            book_of(gate).remove_account(name);
                            // The account goes first, so nobody can sign in to it again between
                            // the two steps.
                            gate->end_sessions_of(name);
                            tell("Account '" + name + "' removed");
                            return reply(nullptr);
                        });
    remove.query.push_back({"name", true, param_kind::text, "The account's name"});
    remove.needs = access::role::admin;
    routes.push_back(remove);

    route tokens =
        get("/getTokens", "get_tokens",
            "The tokens (never the tokens themselves): [{\"id\", \"name\", \"role\", "
            "\"created\", \"last_used\"}]",
            list, [gate](const call&) { return listed(gate, &access::account_book::tokens); });
    tokens.needs = access::role::admin;
    routes.push_back(tokens);

    route token = post("/addToken", "add_token",
                       "Make a token for a program (Authorization: Bearer ...): its facts and "
                       "\"token\", shown this once",
                       body_kind::none, object, [gate, tell](const call& c) {
                           const auto r = role_of(*c.query("role"));
                           // `info` holds the facts that may be logged and listed, `secret` the
                           // token itself; only `info` goes to tell().
                           auto [info, secret] = book_of(gate).add_token(*c.query("name"), r);
                           tell("Token " + std::to_string(info.id) + " '" + info.name + "' made (" +
                                access::role_name(r) + ")");
                           nlohmann::json made = item_json(info);
                           // The one time the token leaves the service: the book keeps its digest,
                           // from which it cannot be read back, so a lost token has to be replaced
                           // by a new one.
                           made["token"] = std::move(secret);
                           return reply(made);
                       });
    token.query.push_back({"name", true, param_kind::text, "What it is for: \"prometheus\""});
    token.query.push_back({"role", true, param_kind::text, "viewer, operator or admin"});
    token.needs = access::role::admin;
    routes.push_back(token);

    route revoke = post("/removeToken", "remove_token", "Revoke a token", body_kind::none,
                        {{"type", "null"}}, [gate, tell](const call& c) {
                            const auto id = static_cast<std::int64_t>(c.index("id"));
                            // There are no sessions to end here: gate::identify() looks a token up
                            // in the book each time it is shown, so a removed one fails at its
                            // next request.
                            book_of(gate).remove_token(id);
                            tell("Token " + std::to_string(id) + " revoked");
                            return reply(nullptr);
                        });
    revoke.query.push_back({"id", true, param_kind::index, "The token's id, from /getTokens"});
    revoke.needs = access::role::admin;
    routes.push_back(revoke);
    return routes;
}

}  // namespace qel::api
