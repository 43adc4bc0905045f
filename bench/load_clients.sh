# What the HTTP load scripts (http_load.sh, http_cost.sh) share (sourced): installing the tools they
# run, the wrk scripts of their callers and nginx's configuration. The last two use $work (the script's
# folder) and $path (the request path).

# Installs the Debian packages named (none: nothing to do).
install_packages() {
  [ $# -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends "$@" || {
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "$@"
  }
}

# A wrk script $work/$1.lua whose requests carry the token and the client id that the Lua expression $2
# gives (with the thread number `tid` and the request's number `counter`).
client_script() {
  cat >"$work/$1.lua" <<LUA
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local counter = 0
function request()
  counter = counter + 1
  return wrk.format("GET", "@PATH@", {
    ["x-corvanti-token"] = "bench-token",
    ["x-corvanti-client"] = $2})
end
LUA
  sed -i "s|@PATH@|$path|" "$work/$1.lua"
}
# One of 9,990 client ids in turn ("ids"), or a new one with every request ("fresh").
client_scripts() {
  client_script ids '"h1-" .. tid .. "-" .. (counter % 2497)'
  client_script fresh '"f1-" .. tid .. "-" .. counter'
}

# Writes $work/nginx.conf: the process settings $1, then the server blocks $2, each answering
# `return 200` to everything.
nginx_config() {
  cat >"$work/nginx.conf" <<NGINX
$1
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp-body;
  proxy_temp_path $work/tmp-proxy;
  fastcgi_temp_path $work/tmp-fastcgi;
  uwsgi_temp_path $work/tmp-uwsgi;
  scgi_temp_path $work/tmp-scgi;
  $2
}
NGINX
}
