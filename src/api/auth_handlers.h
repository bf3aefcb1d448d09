#pragma once
// The page's login: a form posts the key once and gets a session cookie (HttpOnly, so no
// script of the page can read it, and SameSite=Strict, so other sites' pages do not send
// it); the key itself is never kept by the browser.

#include "api/access_control.h"
#include "net/router.h"

namespace kw::api {

// GET /api/auth/status, POST /api/auth/login, POST /api/auth/logout.
void register_auth_routes(net::Router& router, AccessControl& access);

}  // namespace kw::api
