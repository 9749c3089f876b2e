#!/bin/bash
# Enrols this host in the Ostrel service the way an operator's shell script
# does it: one curl run per request. It is the benchmark's reference for what
# lumivar costs: the same five API requests with the same headers and bodies,
# the same log collector check, the same agent tool calls with the same
# arguments and input, and the same 30-second pause.
#
# Usage: enrol_curl.sh -action setup-agent -token TOKEN [-name NAME]
#                      [-type TYPE] [-sid N] [-kestrow] [-freemium]
#
# Written to be lean rather than a straw man: files are read with builtins,
# JSON is built and picked apart with parameter expansion, and only curl,
# the collector check, rm, sync, chown, sleep and the agent tools start
# processes. Texts sent as JSON are escaped for quotes, backslashes, line
# ends, tabs and the characters < > &; other control bytes are not expected
# in host names and machine ids.
set -uo pipefail
export LC_ALL=C  # lengths in bytes
shopt -u patsub_replacement 2>/dev/null || true

readonly VERSION="v1.2.12"
readonly CONFIG=/opt/lumivar/ostrel.yml
readonly TEMPLATE=/opt/lumivar/templates/wazuh/agent.conf
readonly LOG=/var/log/lumivar.log
readonly MANAGE_AGENTS=/var/ossec/bin/manage_agents
readonly OSSEC_CONTROL=/var/ossec/bin/ossec-control
readonly PAUSE_SECONDS=30
readonly USER_AGENT="lumivar-enrol.sh/$VERSION"

token="" type="External" sid=0 kestrow=false name="" action="" freemium=false
while [ $# -gt 0 ]; do
  case "$1" in
    -token) token=$2; shift ;;
    -type) type=$2; shift ;;
    -sid) sid=$2; shift ;;
    -name) name=$2; shift ;;
    -action) action=$2; shift ;;
    -kestrow) kestrow=true ;;
    -freemium) freemium=true ;;
    -helper|-quiet|-nerrow) ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

exec 3>"$LOG" || exit 1
log() { printf '[%s] %s\n' "$1" "$2"; printf '[%s] %s\n' "$1" "$2" >&3; }
fatal() { log fatal "$1"; exit 1; }

log info "Version: $VERSION"
[ "$action" = "setup-agent" ] || fatal "An invalid action was provided"
[ "$sid" -gt 0 ] && type="Internal"
[ "${#token}" -eq 32 ] || fatal "Invalid access token provided"

# ---- configuration --------------------------------------------------------

if [ ! -e "$CONFIG" ]; then
  [ -d /opt/lumivar ] || mkdir /opt/lumivar || fatal "Could not initialise configuration"
  port=1514; [ "$type" = "External" ] && port=443
  printf 'api_url: %s\nlog_port: "%s"\nlog_url: %s\nlog_timeout: 5\nenvironment: dev\nwazuh_config_path: /var/ossec/etc/ossec.conf\n' \
    "https://api.ostrel-dev.example/" "$port" "collector.ostrel-dev.example" > "$CONFIG" ||
    fatal "Could not initialise configuration"
fi
api_url="" log_url="" log_port="" log_timeout=0 environment="dev" wazuh_conf=""
while IFS= read -r line || [ -n "$line" ]; do
  key=${line%%:*} value=${line#*:}
  value=${value# } value=${value#\"} value=${value%\"}
  case "$key" in
    api_url) api_url=$value ;;
    log_url) log_url=$value ;;
    log_port) log_port=$value ;;
    log_timeout) log_timeout=$value ;;
    environment) environment=$value ;;
    wazuh_config_path) wazuh_conf=$value ;;
  esac
done < "$CONFIG" || fatal "Could not initialise configuration"
[ -n "$api_url" ] && [ -n "$log_url" ] || fatal "Could not initialise configuration"

os_id=""
for release in /etc/os-release /usr/lib/os-release; do
  [ -r "$release" ] || continue
  while IFS='=' read -r key value; do
    [ "$key" = "ID" ] && { value=${value#\"}; os_id=${value%\"}; }
  done < "$release"
  break
done
case "$os_id" in
  centos|almalinux) distro="RHEL-CentOS" ;;
  ubuntu) distro="ubuntu-debian" ;;
  *) fatal "Failed to process the OS config" ;;
esac

# ---- the management API ---------------------------------------------------

# json_string TEXT: TEXT as a JSON string, in REPLY.
json_string() {
  local s=$1
  s=${s//\\/\\\\} s=${s//\"/\\\"}
  s=${s//$'\n'/\\n} s=${s//$'\r'/\\r} s=${s//$'\t'/\\t}
  s=${s//</\\u003c} s=${s//>/\\u003e} s=${s//&/\\u0026}
  REPLY="\"$s\""
}

curl_common=(-q -sS --compressed -H "Accept-Encoding: gzip" -H "Accept:" -A "$USER_AGENT"
  --max-time 60 --connect-timeout 30 --keepalive-time 30 --location --max-redirs 10)

# api METHOD PATH SCOPE [BODY]: sends one request; the status code goes to
# CODE and the answer to BODY. Every request but the ping is JSON.
api() {
  local method=$1 path=$2 scope=$3 identity answer
  local -a extra=()
  if [ "$environment" = "dev" ]; then
    identity=(-H "X-Consumer-Custom-Id: 1-1" -H "X-Consumer-Groups: $scope")
  else
    identity=(-H "Authorization: $token")
  fi
  [ "$path" != "ping" ] && extra+=(-H "Content-Type: application/json")
  [ "$method" != "GET" ] && extra+=(-X "$method")
  [ $# -ge 4 ] && extra+=(--data-binary "$4")
  answer=$(curl "${curl_common[@]}" "${identity[@]}" "${extra[@]}" \
    -w '\n%{http_code}' "$api_url$path") || { CODE=0 BODY=""; return 1; }
  CODE=${answer##*$'\n'} BODY=${answer%$'\n'*}
  [ "$CODE" = "200" ]
}

# fail MESSAGE [ID]: reports "Failed" for a registered agent, then ends.
fail() {
  [ $# -ge 2 ] && api PATCH "v1/agents/$2" ostrel.write '{"status":"Failed"}'
  fatal "$1"
}

log info "Checking connections"
api GET ping ostrel.read || fatal "Unable to connect to the installation API"
log info "Connection checks successful"

[ -n "$name" ] || name=$HOSTNAME
id_file=/var/lib/dbus/machine-id
[ -r "$id_file" ] || id_file=/etc/machine-id
hwid=""
{ read -r hwid || true; } < "$id_file" 2>/dev/null ||
  fatal "Failed to generate a hardware id for the host machine"
hwid=${hwid%$'\r'}

log info "Registering the Lumivar Agent"
json_string "$hwid"; payload="{\"hardware_id\":$REPLY,\"kestrow\":$kestrow"
json_string "$name"; payload+=",\"friendly_name\":$REPLY"
json_string "$type"; payload+=",\"hosting_type\":$REPLY,\"os\":\"Linux\",\"sid\":$sid}"
api POST v1/agents ostrel.write "$payload" || fatal "Failed to register the Lumivar Agent"
[[ $BODY =~ \"id\":\"([^\"]*)\" ]] || fatal "Failed to register the Lumivar Agent"
agent_id=${BASH_REMATCH[1]}

timeout=$log_timeout; [ "$timeout" -eq 0 ] && timeout=1
timeout "$timeout" bash -c 'exec 4<>"/dev/tcp/$1/$2"' _ "$log_url" "$log_port" 2>/dev/null ||
  fatal "Unable to connect to the Log Collection service"

api GET "v1/agents/$agent_id?linking_key=true" ostrel.read ||
  fail "Failed to retrieve the Lumivar Agent details" "$agent_id"
[[ $BODY =~ \"linking_key\":\"([^\"]*)\" ]] ||
  fail "Failed to retrieve the Lumivar Agent details" "$agent_id"
linking_key=${BASH_REMATCH[1]}
log info "Lumivar Agent registered successfully"

# ---- the Wazuh agent --------------------------------------------------------

log info "Writing the Lumivar Agent config file"
rendered=""
[ -r "$TEMPLATE" ] || fail "Failed to write the Lumivar Agent config" "$agent_id"
IFS= read -r -d '' rendered < "$TEMPLATE"
rendered=${rendered//WAZUH_HOST/$log_url} rendered=${rendered//WAZUH_PORT/$log_port}
rm -f "$wazuh_conf" && printf '%s' "$rendered" > "$wazuh_conf" && sync "$wazuh_conf" ||
  fail "Failed to write the Lumivar Agent config" "$agent_id"
chown root:ossec "$wazuh_conf" || fail "Failed to update the config file permissions" "$agent_id"
log info "Lumivar Agent config file written successfully"

log info "Linking the Lumivar Agent to the manager"
printf y | "$MANAGE_AGENTS" -i "$linking_key" > /dev/null ||
  fail "Failed to link the Lumivar Agent to the manager" "$agent_id"
log info "Lumivar Agent linked successfully"

log info "Starting the Lumivar Agent..."
"$OSSEC_CONTROL" start < /dev/null > /dev/null 2>&1 || fail "Failed to start the Lumivar Agent" "$agent_id"
log info "Lumivar Agent started successfully"
log info "Gathering data to apply groups to the Lumivar Agent"
sleep "$PAUSE_SECONDS"
"$OSSEC_CONTROL" restart < /dev/null > /dev/null 2>&1 || fail "Failed to restart the Lumivar Agent" "$agent_id"

groups="[\"default\""
json_string "$distro"; groups+=",$REPLY"
[ "$kestrow" = true ] && groups+=",\"KestrowAgents\""
[ "$freemium" = true ] && groups+=",\"freemium\""
api POST "v1/agents/$agent_id/groups" ostrel.write "{\"groups\":$groups]}" ||
  fail "Failed to add the groups to the Lumivar Agent" "$agent_id"
api PATCH "v1/agents/$agent_id" ostrel.write '{"status":"Completed"}' ||
  fail "Failed to update the status of the Lumivar Agent" "$agent_id"
log info "Success! Your Lumivar Agent is configured and working"
