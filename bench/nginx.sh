# shellcheck shell=bash
# Sourced by the benchmarks that run nginx beside the program as a peer: one worker without a
# master process, in the foreground, no keep-alive, every file under the given folder.

# Writes the configuration into folder $1 (made if missing) with $2 worker connections; the
# lines read from standard input (a default_type, the server block) go into its http block.
# Prints the command that runs that nginx.
quolen_nginx_command() {
  local dir=$1 connections=$2 user_line=""
  mkdir -p "$dir"
  # Run as root, the worker would drop to nobody, who cannot read the folder.
  [ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
  {
    cat <<CONF
$user_line
worker_processes 1;
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $connections; }
http {
  access_log off; server_tokens off; keepalive_timeout 0;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
CONF
    cat
    echo "}"
  } >"$dir/nginx.conf"
  echo "$(command -v nginx || echo /usr/sbin/nginx) -p $dir -c $dir/nginx.conf -e $dir/error.log"
}
