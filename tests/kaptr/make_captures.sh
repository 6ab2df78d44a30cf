#!/bin/bash
# Records the golden captures of kaptr: real clients talking to real servers
# on a small network of namespaces of its own, recorded with tcpdump where
# the driver would sit (the workstations' switch).
#
#   ws1 10.77.0.2  ws2 10.77.0.3  ws3 10.77.0.4  nas 10.77.0.5
#        \            |             |            /
#         +------ kcap-lan: br0 (captured) -----+---- gw 10.77.0.1
#                                                     gw 10.88.0.1
#                                                      |
#                                    kcap-wan: br0 ----+---- srv 10.88.0.x
#
# The servers all live in kcap-srv, one address each; the proxies reach the
# servers there, so their onward traffic never crosses the captured switch,
# as with a proxy out on the Internet.
#
# For the ipv6 capture only, gw, ws1, ws2 and srv get IPv6 too: the LAN is
# fd00:77::/64 (gw ::1, ws1 ::2, ws2 ::3), the servers' side fd00:88::/64
# (gw ::1, www ::80, tls ::43); dual.example.test names www by both its
# addresses. IPv6 is switched off again after that capture. The ipv6_apps
# capture has the same, and beside www and tls on the servers' side nginx
# ::82, QUIC ::44, FTP ::21, GOPHER ::70, TELNET ::23, the HTTP proxy ::8
# and the SOCKS server ::10, each a server of its own started once IPv6 is
# on.
#
# ws4 10.77.0.6 reaches the switch through kcap-lossy, a wire that loses
# and holds back some of ws4's frames (lossy_relay.py): the switch sees
# what a server behind a bad link sees, retransmissions and segments out
# of order.
#
# Usage: make_captures.sh [output folder]   (default: captures/ beside this
# script). Needs root. ONLY="name..." makes just those captures; ONLY=new
# the ones that came with reassembly, long heads, SLL2, FTP after a refused
# AUTH, QUIC and IPv6. Writes NAME.pcap files (and http_lossy.targets, the
# requests its server logged): the NAME.records beside them are written
# from what each capture holds (tcpdump -nn -e -X -r, pcap_tool.py), so
# a capture made anew needs its records looked at again (NNTP Message-IDs,
# FTP data ports and frame counts differ from run to run).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$(mkdir -p "${1:-$HERE/captures}" && cd "${1:-$HERE/captures}" && pwd)
P=kcap-
WORK=$(mktemp -d /tmp/kcap.XXXXXX)
chmod 755 "$WORK"
PY=/usr/bin/python3   # Debian's: its nntplib and http.server

LAN=10.77.0
WAN=10.88.0
GW_LAN=$LAN.1 WS1=$LAN.2 WS2=$LAN.3 WS3=$LAN.4 NAS=$LAN.5
GW_WAN=$WAN.1
WWW=$WAN.80 WWW2=$WAN.81 TLS=$WAN.43 FTP=$WAN.21 GOPHER=$WAN.70 TELNET=$WAN.23
NEWS=$WAN.119 PROXY=$WAN.8 SOCKS=$WAN.10 SOCKS4A=$WAN.11 RADIUS=$WAN.18
NGINX=$WAN.82 QUIC=$WAN.44 DNS=$WAN.53
SRV_ADDRS="$WWW $WWW2 $TLS $FTP $GOPHER $TELNET $NEWS $PROXY $SOCKS $SOCKS4A $RADIUS $NGINX $QUIC $DNS"
WS4=$LAN.6
LAN6=fd00:77: WAN6=fd00:88:
GW6_LAN=$LAN6:1 WS1_6=$LAN6:2 WS2_6=$LAN6:3 GW6_WAN=$WAN6:1 WWW6=$WAN6:80 TLS6=$WAN6:43
NGINX6=$WAN6:82 QUIC6=$WAN6:44 FTP6=$WAN6:21 GOPHER6=$WAN6:70 TELNET6=$WAN6:23 PROXY6=$WAN6:8
SOCKS6=$WAN6:10

declare -A MAC=(
  [gw-lan]=02:00:00:00:00:01 [ws1]=02:00:00:00:00:02 [ws2]=02:00:00:00:00:03
  [ws3]=02:00:00:00:00:04 [nas]=02:00:00:00:00:05
  [gw-wan]=02:00:00:00:01:01 [srv]=02:00:00:00:01:10 [ws4]=02:00:00:00:00:06
)
NAMESPACES="lan wan gw ws1 ws2 ws3 nas srv"
LOSSY_NAMESPACES="ws4 lossy"   # made only for the captures through the lossy wire

log() { echo "make_captures: $*" >&2; }
in_ns() { local ns=$1; shift; ip netns exec "$P$ns" "$@"; }

# --- packages ----------------------------------------------------------------

PACKAGES="curl tcpdump iproute2 ethtool systemd vsftpd tinyproxy dante-server
  freeradius freeradius-utils inetutils-telnetd inetutils-telnet gophernicus inn2
  openssl python3 openssh-server openssh-client wget nginx lftp ngtcp2-client ngtcp2-server"
POLICY_MADE=0
install_packages() {
  local missing=""
  for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  log "installing$missing"
  # The packages' own services must not start in the host's namespace.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    POLICY_MADE=1
  fi
  apt-get update -q >/dev/null
  # inn2's set-up wants a fully qualified host name; it gets one in a UTS
  # namespace of its own instead of the host's being changed.
  unshare --uts sh -c "hostname news.example.test &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing" >/dev/null
  if [ $POLICY_MADE = 1 ]; then rm -f /usr/sbin/policy-rc.d; POLICY_MADE=0; fi
}

# --- clean-up ----------------------------------------------------------------

SRV_PIDS=()
TCPDUMP_PID=
ETC_NETNS_MADE=0
NETNS_OURS=0   # set once no other run's namespaces are in the way
cleanup() {
  set +e
  [ $POLICY_MADE = 1 ] && rm -f /usr/sbin/policy-rc.d
  [ -n "$TCPDUMP_PID" ] && kill -INT "$TCPDUMP_PID" 2>/dev/null
  # The servers first, each left to end its own children; then whatever is
  # still running in the namespaces.
  local pid i ns
  for pid in "${SRV_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for i in $(seq 30); do
    local alive=0
    for pid in "${SRV_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  if [ $NETNS_OURS = 1 ]; then
    for ns in $NAMESPACES $LOSSY_NAMESPACES; do
      [ -e "/run/netns/$P$ns" ] || continue
      for pid in $(ip netns pids "$P$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    done
    sleep 0.2
    for ns in $NAMESPACES $LOSSY_NAMESPACES; do
      [ -e "/run/netns/$P$ns" ] && ip netns del "$P$ns"
      rm -rf "/etc/netns/$P$ns"
    done
    [ $ETC_NETNS_MADE = 1 ] && rmdir /etc/netns 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the network -------------------------------------------------------------

quiet_link() {  # ns dev: no IPv6 chatter, no offloads (frames as on a wire)
  in_ns "$1" sysctl -qw "net.ipv6.conf.$2.disable_ipv6=1"
  in_ns "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
}

make_netns() {
  local ns
  for ns in $NAMESPACES $LOSSY_NAMESPACES; do
    [ -e "/run/netns/$P$ns" ] && { log "namespace $P$ns exists: another run?"; exit 1; }
  done
  NETNS_OURS=1
  [ -d /etc/netns ] || ETC_NETNS_MADE=1
  for ns in $NAMESPACES; do
    ip netns add "$P$ns"
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    in_ns "$ns" ip link set lo up
    # Names resolve from these files only; a lookup never leaves the namespace.
    mkdir -p "/etc/netns/$P$ns"
    echo "nameserver 127.0.0.1" >"/etc/netns/$P$ns/resolv.conf"
    printf '127.0.0.1 localhost\n%s www.example.test\n%s secure.example.test\n%s news.example.test\n' \
      "$WWW" "$TLS" "$NEWS" >"/etc/netns/$P$ns/hosts"
  done
  local sw port host dev addr
  for sw in lan wan; do
    in_ns $sw ip link add br0 type bridge stp_state 0 forward_delay 0
    in_ns $sw ip link set br0 up
    quiet_link $sw br0
  done
  # host:switch:device:address
  for port in gw:lan:eth0:$GW_LAN gw:wan:eth1:$GW_WAN ws1:lan:eth0:$WS1 ws2:lan:eth0:$WS2 \
              ws3:lan:eth0:$WS3 nas:lan:eth0:$NAS srv:wan:eth0:; do
    IFS=: read -r host sw dev addr <<<"$port"
    ip -n "$P$sw" link add "p-$host-$dev" type veth peer name "$dev" netns "$P$host"
    in_ns $sw ip link set "p-$host-$dev" master br0 up
    quiet_link $sw "p-$host-$dev"
    local key=$host
    [ "$host" = gw ] && key=gw-$sw
    in_ns "$host" ip link set "$dev" address "${MAC[$key]}"
    quiet_link "$host" "$dev"
    in_ns "$host" ip link set "$dev" up
    [ -n "$addr" ] && in_ns "$host" ip addr add "$addr/24" dev "$dev"
  done
  for addr in $SRV_ADDRS; do in_ns srv ip addr add "$addr/24" dev eth0; done
  in_ns gw sysctl -qw net.ipv4.ip_forward=1
  for host in ws1 ws2 ws3 nas; do in_ns $host ip route add default via $GW_LAN; done
  in_ns srv ip route add default via $GW_WAN
  # Fixed neighbours: no ARP in the captures, only the traffic itself.
  for host in ws1 ws2 ws3 nas; do
    in_ns $host ip neigh add $GW_LAN lladdr "${MAC[gw-lan]}" dev eth0 nud permanent
  done
  for host in ws1 ws2 ws3 nas; do
    local a
    case $host in ws1) a=$WS1 ;; ws2) a=$WS2 ;; ws3) a=$WS3 ;; nas) a=$NAS ;; esac
    in_ns gw ip neigh add "$a" lladdr "${MAC[$host]}" dev eth0 nud permanent
  done
  for addr in $SRV_ADDRS; do
    in_ns gw ip neigh add "$addr" lladdr "${MAC[srv]}" dev eth1 nud permanent
  done
  in_ns srv ip neigh add $GW_WAN lladdr "${MAC[gw-wan]}" dev eth0 nud permanent
}

# ws4 behind the lossy wire: ws4 eth0 = kcap-lossy ws0 | relay | sw0 =
# kcap-lan p-lossy on br0. The relay loses 5% of ws4's frames and holds a
# quarter back behind the next; the way back is left as it is. The seed
# is fixed, so a run loses the same share as the last, not the same frames
# (the clients' timing differs).
LOSS=${LOSS:-0.05} REORDER=${REORDER:-0.25}
make_lossy_path() {
  local ns
  for ns in $LOSSY_NAMESPACES; do
    ip netns add "$P$ns"
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    in_ns "$ns" ip link set lo up
    mkdir -p "/etc/netns/$P$ns"
    echo "nameserver 127.0.0.1" >"/etc/netns/$P$ns/resolv.conf"
    printf '127.0.0.1 localhost\n' >"/etc/netns/$P$ns/hosts"
  done
  ip -n "${P}lan" link add p-lossy type veth peer name sw0 netns "${P}lossy"
  in_ns lan ip link set p-lossy master br0 up
  quiet_link lan p-lossy
  ip -n "${P}lossy" link add ws0 type veth peer name eth0 netns "${P}ws4"
  for dev in sw0 ws0; do
    quiet_link lossy $dev
    # The relay's own stack answers nothing: no address, no IPv6, no ARP.
    in_ns lossy ip link set $dev arp off promisc on up
  done
  in_ns ws4 ip link set eth0 address "${MAC[ws4]}"
  quiet_link ws4 eth0
  in_ns ws4 ip link set eth0 up
  in_ns ws4 ip addr add "$WS4/24" dev eth0
  in_ns ws4 ip route add default via $GW_LAN
  in_ns ws4 ip neigh add $GW_LAN lladdr "${MAC[gw-lan]}" dev eth0 nud permanent
  in_ns gw ip neigh add "$WS4" lladdr "${MAC[ws4]}" dev eth0 nud permanent
  ip netns exec "${P}lossy" $PY "$HERE/lossy_relay.py" ws0 sw0 --loss "$LOSS" --reorder "$REORDER" \
    >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  SRV_PIDS+=($RELAY_PID)
  disown
  local i
  for i in $(seq 100); do
    grep -q "lossy_relay: ready" "$WORK/relay.log" 2>/dev/null && return 0
    sleep 0.1
  done
  log "the lossy wire did not start"; cat "$WORK/relay.log" >&2; exit 1
}

# IPv6 on the links of gw, ws1, ws2 and srv, quietly: no duplicate address
# detection, no router solicitations or advertisements, fixed neighbours;
# what the stacks announce on being switched on is over before the
# recording starts.
IPV6_LINKS="gw:eth0 gw:eth1 ws1:eth0 ws2:eth0 srv:eth0"
ipv6_on() {
  local link host dev
  for link in $IPV6_LINKS; do
    IFS=: read -r host dev <<<"$link"
    in_ns $host sysctl -qw "net.ipv6.conf.$dev.accept_dad=0" "net.ipv6.conf.$dev.accept_ra=0" \
      "net.ipv6.conf.$dev.router_solicitations=0" "net.ipv6.conf.$dev.disable_ipv6=0"
  done
  in_ns gw sysctl -qw net.ipv6.conf.all.forwarding=1
  in_ns gw ip -6 addr add $GW6_LAN/64 dev eth0 nodad
  in_ns gw ip -6 addr add $GW6_WAN/64 dev eth1 nodad
  in_ns ws1 ip -6 addr add $WS1_6/64 dev eth0 nodad
  in_ns ws2 ip -6 addr add $WS2_6/64 dev eth0 nodad
  in_ns srv ip -6 addr add $WWW6/64 dev eth0 nodad
  in_ns srv ip -6 addr add $TLS6/64 dev eth0 nodad
  local ws a
  for ws in ws1 ws2; do
    in_ns $ws ip -6 route add default via $GW6_LAN
    in_ns $ws ip -6 neigh add $GW6_LAN lladdr "${MAC[gw-lan]}" dev eth0 nud permanent
  done
  in_ns gw ip -6 neigh add $WS1_6 lladdr "${MAC[ws1]}" dev eth0 nud permanent
  in_ns gw ip -6 neigh add $WS2_6 lladdr "${MAC[ws2]}" dev eth0 nud permanent
  for a in $WWW6 $TLS6; do in_ns gw ip -6 neigh add $a lladdr "${MAC[srv]}" dev eth1 nud permanent; done
  in_ns srv ip -6 route add default via $GW6_WAN
  in_ns srv ip -6 neigh add $GW6_WAN lladdr "${MAC[gw-wan]}" dev eth0 nud permanent
  # A dual-stack name, and IPv6 preferred over IPv4 as for global addresses
  # (RFC 6724's default table would put a unique local address last).
  printf '%s dual.example.test
%s dual.example.test
' "$WWW6" "$WWW" >>"/etc/netns/${P}ws1/hosts"
  printf 'precedence ::1/128 50
precedence ::/0 40
precedence ::ffff:0:0/96 10
' \
    >"/etc/netns/${P}ws1/gai.conf"
  sleep 3
}
ipv6_off() {
  local link host dev
  for link in $IPV6_LINKS; do
    IFS=: read -r host dev <<<"$link"
    in_ns $host sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1"
  done
  rm -f "/etc/netns/${P}ws1/gai.conf"
}

# --- the servers (all in kcap-srv, configs in $WORK) -------------------------

srv_bg() {  # name command...: a server in kcap-srv, its output in $WORK/name.log
  local name=$1; shift
  ip netns exec "${P}srv" "$@" >"$WORK/$name.log" 2>&1 &
  SRV_PIDS+=($!)
  disown   # ended by the clean-up, which needs no word about it
}

wait_port() {  # address port [udp]: until a server listens there
  local i opt=-tln
  [ "${3:-}" = udp ] && opt=-uln
  for i in $(seq 100); do
    in_ns srv ss -H $opt "src $1" | grep -q ":$2\b" && return 0
    sleep 0.1
  done
  log "nothing listens on $1:$2"; cat "$WORK"/*.log >&2 || true; exit 1
}

start_web() {
  local d=$WORK/www
  mkdir -p $d/docs $d/images $d/news $d/shop
  printf '<html><body><h1>Example</h1><a href="/docs/page.html">docs</a></body></html>\n' >$d/index.html
  printf '<html><body><p>A page of documentation.</p></body></html>\n' >$d/docs/page.html
  printf '<html><body><p>Today'"'"'s news.</p></body></html>\n' >$d/news/today.html
  printf '<html><body><p>Reached through a SOCKS server.</p></body></html>\n' >$d/via-socks.html
  printf 'Catalogue\n' >"$d/shop/catalogue 2024.txt"
  # A 1x1 GIF.
  printf 'GIF89a\001\000\001\000\200\000\000\000\000\000\377\377\377!\371\004\001\000\000\000\000,\000\000\000\000\001\000\001\000\000\002\002D\001\000;' >$d/images/logo.gif
  srv_bg http $PY -m http.server -p HTTP/1.1 -b $WWW -d $d 80
  srv_bg http2 $PY -m http.server -p HTTP/1.1 -b $WWW2 -d $d 8000
  wait_port $WWW 80
  wait_port $WWW2 8000
}

WEB6_UP=0
start_web6() {  # after start_web, whose files it serves; needs ipv6_on; once a run
  [ $WEB6_UP = 1 ] && return 0
  WEB6_UP=1
  srv_bg http6 $PY -m http.server -p HTTP/1.1 -b $WWW6 -d $WORK/www 80
  srv_bg tls6 openssl s_server -quiet -www -accept "[$TLS6]:443" -cert $WORK/tls.crt \
    -key $WORK/tls.key
  wait_port "[$WWW6]" 80
  wait_port "[$TLS6]" 443
}

start_tls() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj /CN=www.example.test -keyout $WORK/tls.key -out $WORK/tls.crt 2>/dev/null
  srv_bg tls openssl s_server -quiet -www -accept $TLS:443 -cert $WORK/tls.crt -key $WORK/tls.key
  srv_bg tls2 openssl s_server -quiet -www -accept $TLS:8443 -cert $WORK/tls.crt -key $WORK/tls.key
  wait_port $TLS 443
  wait_port $TLS 8443
}

start_proxy() {
  cat >$WORK/tinyproxy.conf <<EOT
User nobody
Group nogroup
Port 3128
Listen $PROXY
Bind $PROXY
Timeout 30
LogFile "$WORK/tinyproxy/log"
LogLevel Info
PidFile "$WORK/tinyproxy/pid"
MaxClients 10
Allow 10.77.0.0/16
DisableViaHeader Yes
EOT
  mkdir -p $WORK/tinyproxy && chmod 777 $WORK/tinyproxy
  srv_bg tinyproxy tinyproxy -d -c $WORK/tinyproxy.conf
  wait_port $PROXY 3128
}

start_socks() {
  cat >$WORK/danted.conf <<EOT
logoutput: $WORK/danted.out
internal: $SOCKS port = 1080
external: $SOCKS
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 10.77.0.0/16 to: 0.0.0.0/0
}
socks pass {
  from: 10.77.0.0/16 to: 0.0.0.0/0
  command: connect
  protocol: tcp
}
EOT
  srv_bg danted danted -f $WORK/danted.conf -p $WORK/danted.pid
  wait_port $SOCKS 1080
}

start_ftp() {
  local r=$WORK/ftp
  mkdir -p $r/pub $r/incoming $WORK/ftp-empty
  printf 'Read me first.\n' >$r/pub/readme.txt
  head -c 3000 /usr/share/common-licenses/GPL-3 >$r/pub/licence.txt
  chown ftp $r/incoming
  cat >$WORK/vsftpd.conf <<EOT
listen=YES
listen_ipv6=NO
listen_address=$FTP
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$r
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30009
connect_from_port_20=YES
secure_chroot_dir=$WORK/ftp-empty
seccomp_sandbox=NO
xferlog_enable=NO
dirmessage_enable=NO
ftpd_banner=Example FTP service.
EOT
  srv_bg vsftpd vsftpd $WORK/vsftpd.conf
  wait_port $FTP 21
}

start_gopher() {
  local r=$WORK/gopher
  mkdir -p $r/docs
  printf 'About this gopher server.\n' >$r/docs/about.txt
  printf 'Notes on the network.\n' >$r/docs/notes.txt
  printf 'iWelcome to the example gopher.\t\t\t\n1Documents\t/docs\t%s\t70\n' $GOPHER >$r/gophermap
  chmod -R a+rX $r
  # gophernicus serves one connection on its standard input, as from inetd.
  srv_bg gopher systemd-socket-activate -l $GOPHER:70 -a --inetd \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    gophernicus -h $GOPHER -r $r -nv -nf -ns -nm -na -nt -nu -nx
  wait_port $GOPHER 70
}

start_telnet() {
  # What telnetd runs instead of login(1): a prompt, a password, one command.
  cat >$WORK/login.sh <<'EOT'
#!/bin/sh
printf 'example login: '; read -r user
printf 'Password: '; stty -echo 2>/dev/null; read -r pw; stty echo 2>/dev/null
printf '\r\nWelcome, %s.\r\n$ ' "$user"; read -r cmd
printf 'you typed: %s\r\nlogout\r\n' "$cmd"
EOT
  chmod 755 $WORK/login.sh
  srv_bg telnetd systemd-socket-activate -l $TELNET:23 -a --inetd \
    /usr/sbin/telnetd -h -E $WORK/login.sh
  wait_port $TELNET 23
}

start_radius() {
  local d=$WORK/raddb
  cp -a /etc/freeradius/3.0 $d
  sed -i "s|/etc/freeradius/3.0|$d|; s|^logdir = .*|logdir = $WORK/radlog|; s|^run_dir = .*|run_dir = $WORK/radrun|" \
    $d/radiusd.conf
  mkdir -p $WORK/radlog $WORK/radrun
  chown freerad: $WORK/radlog $WORK/radrun
  # No EAP (it wants certificates), one site with only what the captures use.
  rm -f $d/mods-enabled/eap $d/sites-enabled/*
  cat >$d/sites-enabled/kcap <<EOT
server kcap {
  listen {
    type = auth
    ipaddr = $RADIUS
    port = 1812
  }
  listen {
    type = acct
    ipaddr = $RADIUS
    port = 1813
  }
  authorize {
    preprocess
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  preacct {
    preprocess
  }
  accounting {
    ok
  }
  post-auth {
    ok
  }
}
EOT
  cat >$d/clients.conf <<EOT
client nas {
  ipaddr = $NAS
  secret = kcap-secret
}
EOT
  cat >$d/mods-config/files/authorize <<EOT
dave  Cleartext-Password := "dave-pw"
      Framed-IP-Address = $WS2,
      Framed-IP-Netmask = 255.255.255.0
erin  Cleartext-Password := "erin-pw"
      Framed-IP-Address = $WS3
frank Cleartext-Password := "frank-pw"
      Session-Timeout = 3600
EOT
  chown -R freerad: $d
  srv_bg radius freeradius -X -d $d
  wait_port $RADIUS 1812 udp
  wait_port $RADIUS 1813 udp
}

start_socks4a() {
  # danted refuses SOCKS4a (it wants the destination's address); OpenSSH's
  # dynamic forwarding takes host names, resolved on the far side by sshd.
  ssh-keygen -q -t ed25519 -N '' -f $WORK/ssh_host_key
  ssh-keygen -q -t ed25519 -N '' -f $WORK/ssh_user_key
  cp $WORK/ssh_user_key.pub $WORK/authorized_keys
  cat >$WORK/sshd_config <<EOT
ListenAddress 127.0.0.1:2222
HostKey $WORK/ssh_host_key
AuthorizedKeysFile $WORK/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
PidFile none
EOT
  # sshd wants /run/sshd; it gets one in a mount namespace of its own.
  srv_bg sshd unshare -m sh -c "mount -t tmpfs kcap-run /run && mkdir -m 755 /run/sshd &&
    exec /usr/sbin/sshd -D -e -f $WORK/sshd_config"
  wait_port 127.0.0.1 2222
  srv_bg ssh-socks ssh -N -i $WORK/ssh_user_key -p 2222 -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null -o GatewayPorts=yes \
    -o BatchMode=yes -D $SOCKS4A:1080 root@127.0.0.1
  wait_port $SOCKS4A 1080
}

start_news() {
  # innd with a tree of its own: every path of inn.conf moved into $WORK/news.
  local n=$WORK/news
  mkdir -p $n/db $n/spool/articles $n/spool/overview $n/spool/incoming/tmp \
    $n/spool/incoming/bad $n/spool/outgoing $n/spool/archive $n/spool/innfeed $n/log $n/run $n/http
  cp -a /etc/news $n/etc
  sed -i -e "s|^pathdb:.*|pathdb: $n/db|; s|^pathetc:.*|pathetc: $n/etc|" \
    -e "s|^pathlog:.*|pathlog: $n/log|; s|^pathrun:.*|pathrun: $n/run|" \
    -e "s|^pathspool:.*|pathspool: $n/spool|; s|^pathtmp:.*|pathtmp: $n/spool/incoming/tmp|" \
    -e "s|^patharticles:.*|patharticles: $n/spool/articles|; s|^pathoverview:.*|pathoverview: $n/spool/overview|" \
    -e "s|^pathincoming:.*|pathincoming: $n/spool/incoming|; s|^pathoutgoing:.*|pathoutgoing: $n/spool/outgoing|" \
    -e "s|^patharchive:.*|patharchive: $n/spool/archive|; s|^pathhttp:.*|pathhttp: $n/http|" \
    -e "s|^pathhost:.*|pathhost: news.example.test|; s|^organization:.*|organization: \"Example\"|" \
    -e "s|^pgpverify:.*|pgpverify: false|; s|^doinnwatch:.*|doinnwatch: false|" \
    -e "s|^nnrpdloadlimit:.*|nnrpdloadlimit: 0|" \
    $n/etc/inn.conf
  cat >>$n/etc/inn.conf <<EOT
domain: example.test
fromhost: example.test
server: $NEWS
bindaddress: $NEWS
EOT
  cat >$n/etc/readers.conf <<EOT
auth "lan" {
    hosts: "10.77.0.0/16, 127.0.0.1, stdin"
    default: "<lan>"
}
access "lan" {
    users: "<lan>"
    newsgroups: "*"
    access: RPA
}
EOT
  printf 'peer ME {\n  hostname: "localhost, 127.0.0.1"\n}\n' >$n/etc/incoming.conf
  printf 'ME:*,!junk,!control*::\n' >$n/etc/newsfeeds
  cat >$n/db/active <<EOT
control 0000000000 0000000001 n
control.cancel 0000000000 0000000001 n
junk 0000000000 0000000001 n
local.general 0000000000 0000000001 y
local.test 0000000000 0000000001 y
EOT
  : >$n/db/active.times
  printf 'local.general\tGeneral talk.\nlocal.test\tTests.\n' >$n/db/newsgroups
  : >$n/db/history
  chown -R news:news $n
  chmod 755 $n
  local env="INNCONF=$n/etc/inn.conf HOME=$n"
  in_ns srv runuser -u news -- env $env /usr/lib/news/bin/makedbz -i -o -f $n/db/history
  # A host name of its own, so that Message-IDs do not carry the host's.
  srv_bg innd unshare --uts sh -c "hostname news.example.test && exec env $env /usr/lib/news/bin/innd -f"
  wait_port $NEWS 119
}

start_nginx() {
  # nginx for the newer HTTP captures: it keeps connections alive after a
  # POST (reading its body, chunked or not) and takes heads of up to 32 KB.
  local d=$WORK/nginx-www i
  mkdir -p $d/docs $d/news $d/images $WORK/nginx-tmp
  chmod 777 $WORK/nginx-tmp
  for i in $(seq 1 40); do
    printf '<html><body><p>Page %d of the documentation.</p></body></html>\n' $i >$d/docs/p$i.html
  done
  printf '<html><body><h1>Intranet</h1></body></html>\n' >$d/index.html
  printf '<html><body><p>Today'"'"'s news.</p></body></html>\n' >$d/news/today.html
  printf 'GIF89a\001\000\001\000\200\000\000\000\000\000\377\377\377!\371\004\001\000\000\000\000,\000\000\000\000\001\000\001\000\000\002\002D\001\000;' >$d/images/logo.gif
  chmod -R a+rX $d
  cat >$WORK/nginx.conf <<EOT
daemon off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 256; }
http {
  log_format kcap '\$remote_addr:\$remote_port "\$request" \$status';
  access_log $WORK/nginx-access.log kcap;
  client_body_temp_path $WORK/nginx-tmp/body;
  proxy_temp_path $WORK/nginx-tmp/proxy;
  fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
  scgi_temp_path $WORK/nginx-tmp/scgi;
  large_client_header_buffers 4 32k;
  keepalive_requests 1000;
  keepalive_timeout 30s;
  server {
    listen $NGINX:80;
    root $d;
    location = /upload { return 200 "stored\\n"; }
  }
}
EOT
  srv_bg nginx nginx -e $WORK/nginx-error.log -c $WORK/nginx.conf
  wait_port $NGINX 80
}

start_quic() {
  # ngtcp2's HTTP/3 server; the clients name the site in their SNI only.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj /CN=quic.lab.test -addext "subjectAltName=DNS:quic.lab.test,DNS:media.lab.test" \
    -keyout $WORK/quic.key -out $WORK/quic.crt 2>/dev/null
  mkdir -p $WORK/quic-www
  printf '<html><body><p>Over QUIC.</p></body></html>\n' >$WORK/quic-www/index.html
  srv_bg quic gtlsserver -q -d $WORK/quic-www $QUIC 443 $WORK/quic.key $WORK/quic.crt
  wait_port $QUIC 443 udp
  # The client sends the name it connects to as SNI (an address, and it
  # sends "localhost"; its --sni is not heeded): the names resolve here.
  local ws
  for ws in ws1 ws2 ws3; do
    printf '%s quic.lab.test\n%s media.lab.test\n' $QUIC $QUIC >>"/etc/netns/$P$ws/hosts"
  done
}

# --- recording ---------------------------------------------------------------

# Each capture is written in $WORK and replaces the kept one only when
# it is complete.
REC_NS=lan REC_IF=br0   # where record_start captures
record_start() {  # name: capture the workstations' switch
  ip netns exec "$P$REC_NS" tcpdump -i $REC_IF -s 0 -U -n --immediate-mode -w "$WORK/$1.pcap" \
    2>"$WORK/tcpdump.log" &
  TCPDUMP_PID=$!
  local i
  for i in $(seq 100); do
    grep -q "listening on" "$WORK/tcpdump.log" 2>/dev/null && return 0
    sleep 0.1
  done
  log "tcpdump did not start"; cat "$WORK/tcpdump.log" >&2; exit 1
}
record_stop() {
  # The last segments of the last connection; --immediate-mode hands each
  # frame over at once, so none is still in the kernel when tcpdump stops.
  sleep 0.5
  kill -INT $TCPDUMP_PID
  wait $TCPDUMP_PID || true
  TCPDUMP_PID=
  mv "$WORK/$1.pcap" "$OUT/$1.pcap"
  chown --reference="$OUT" "$OUT/$1.pcap"   # tcpdump wrote it as its own user
  log "$1.pcap: $(tcpdump -nn -r "$OUT/$1.pcap" 2>/dev/null | wc -l) frames"
}
pause() { sleep "${1:-0.3}"; }   # lets a connection finish before the next

# Clients, each one access or session from a workstation.
get() {  # ws url [curl options...]
  local ws=$1 url=$2; shift 2
  in_ns "$ws" curl -s -S -o /dev/null --max-time 10 "$@" "$url"
  pause
}
tls_get() {  # ws name port [curl options...]
  local ws=$1 name=$2 port=$3; shift 3
  in_ns "$ws" curl -s -S -o /dev/null -k --max-time 10 --resolve "$name:$port:$TLS" "$@" \
    "https://$name:$port/"
  pause
}
telnet_session() {  # ws user command: telnet(1) on a terminal, typing slowly
  (sleep 1; printf '%s\r' "$2"; sleep 0.4; printf 'secret\r'; sleep 0.4; printf '%s\r' "$3"; sleep 1) |
    in_ns "$1" script -qfec "inetutils-telnet $TELNET" /dev/null >/dev/null
  pause
}
radius() {  # auth|acct attribute list
  echo "$2" | in_ns nas radclient -r 1 -t 2 -q $RADIUS:$([ "$1" = auth ] && echo 1812 || echo 1813) "$1" kcap-secret || true
  pause
}
news() {  # ws python statements on s, an nntplib.NNTP
  in_ns "$1" $PY -W ignore -c "
import io, nntplib
def article(subject, body):
    return io.BytesIO(('From: Anne <anne@example.test>\r\nNewsgroups: local.test\r\n'
                       'Subject: ' + subject + '\r\n\r\n' + body).encode())
s = nntplib.NNTP('$NEWS', readermode=True)
$2
s.quit()"
  pause
}

# --- the captures --------------------------------------------------------------

cap_http() {
  # Two requests on one kept-alive connection.
  in_ns ws1 curl -s -S -o /dev/null -o /dev/null "http://$WWW/" "http://$WWW/docs/page.html"
  pause
  get ws1 "http://$WWW/images/logo.gif"
  # A body that reads like a request: it is the POST's, not a second request.
  get ws1 "http://$WWW/form?x=1" -H 'Content-Type: text/plain' \
    --data-binary $'GET /hidden.html HTTP/1.0\r\n\r\n'
  get ws1 "http://$WWW/index.html" -I
  # A request longer than a segment.
  get ws1 "http://$WWW/docs/page.html" -H "Cookie: session=$(printf '%01800d' 7)"
  # Another port: HTTP is told by what the workstation sends.
  get ws1 "http://$WWW2:8000/shop/catalogue%202024.txt"
  # Nothing listens: the server's reset ends the connection at once.
  in_ns ws1 curl -s -o /dev/null "http://$WWW:8081/" && { log "port 8081 answered"; exit 1; }
  pause
}

cap_http_proxy() {
  get ws1 "http://$WWW/news/today.html" -x "http://$PROXY:3128"
  get ws1 "http://$WWW2:8000/docs/page.html" -x "http://$PROXY:3128"
  get ws1 "http://www.example.test/" -x "http://$PROXY:3128"
}

cap_https() {
  tls_get ws1 www.example.test 443
  tls_get ws1 secure.example.test 443 --tlsv1.2 --tls-max 1.2
  tls_get ws1 shop.example.test 8443
  # Small segments on the way from ws2: its ClientHello arrives in pieces.
  in_ns ws2 ip route add $TLS/32 via $GW_LAN mtu lock 400
  tls_get ws2 www.example.test 443
  in_ns ws2 ip route del $TLS/32
}

cap_ftp() {
  # One control connection, two downloads.
  in_ns ws1 curl -s -S -o /dev/null -o /dev/null "ftp://$FTP/pub/readme.txt" "ftp://$FTP/pub/licence.txt"
  pause
  get ws1 "ftp://$FTP/pub/licence.txt" --ftp-method nocwd
  printf 'Notes from the workstation.\n' >"$WORK/my notes.txt"
  get ws1 "ftp://$FTP/incoming/my%20notes.txt" -T "$WORK/my notes.txt"
  # Active mode: the server opens the data connection, from port 20.
  get ws1 "ftp://$FTP/pub/readme.txt" --ftp-port -
}

cap_gopher() {
  get ws1 "gopher://$GOPHER/"
  get ws1 "gopher://$GOPHER/1/docs"
  get ws1 "gopher://$GOPHER/0/docs/about.txt"
  # A search: the words follow the selector after a TAB.
  get ws1 "gopher://$GOPHER/7/search%09monitor%20words"
}

cap_telnet() {
  telnet_session ws1 alice "ls -l"
  # curl's own TELNET: a different negotiation.
  (sleep 1; printf 'bob\r\n'; sleep 0.4; printf 'pw\r\n'; sleep 0.4; printf 'date\r\n'; sleep 1) |
    in_ns ws1 curl -s "telnet://$TELNET" >/dev/null
  pause
}

cap_socks4() {
  get ws1 "http://$WWW/via-socks.html" --proxy "socks4://alice@$SOCKS:1080"
  tls_get ws1 secure.example.test 443 --proxy "socks4://alice@$SOCKS:1080"
}

cap_socks4a() {
  get ws1 "http://www.example.test/via-socks.html" --proxy "socks4a://bob@$SOCKS4A:1080"
  in_ns ws1 curl -s -S -o /dev/null -k --max-time 10 --proxy "socks4a://bob@$SOCKS4A:1080" \
    "https://secure.example.test/"
  pause
}

cap_radius() {
  radius auth "User-Name = dave, User-Password = dave-pw, NAS-IP-Address = $NAS, NAS-Port = 1"
  # Refused: nothing to report.
  radius auth "User-Name = mallory, User-Password = guess, NAS-IP-Address = $NAS, NAS-Port = 2"
  # Accepted, but no address to tie the login to.
  radius auth "User-Name = frank, User-Password = frank-pw, NAS-IP-Address = $NAS, NAS-Port = 4"
  # The NAS names the address in its request already.
  radius auth "User-Name = erin, User-Password = erin-pw, NAS-IP-Address = $NAS, NAS-Port = 3, Framed-IP-Address = $WS3"
  radius acct "User-Name = dave, Acct-Status-Type = Start, Acct-Session-Id = 0001, NAS-IP-Address = $NAS, Framed-IP-Address = $WS2"
  radius acct "User-Name = dave, Acct-Status-Type = Stop, Acct-Session-Id = 0001, NAS-IP-Address = $NAS, Framed-IP-Address = $WS2, Acct-Session-Time = 60"
}

cap_nntp() {
  news ws1 "
s.group('local.test')
s.article()
s.article('1')
s.body('1')
resp, number, mid = s.stat('1')
s.head(mid)
s.post(article('Second', 'A reply.\r\nGROUP fake.group\r\nARTICLE 99\r\n'))"
}

cap_demo() {
  radius auth "User-Name = dave, User-Password = dave-pw, NAS-IP-Address = $NAS, NAS-Port = 1"
  radius acct "User-Name = dave, Acct-Status-Type = Start, Acct-Session-Id = 0002, NAS-IP-Address = $NAS, Framed-IP-Address = $WS2"
  in_ns ws1 curl -s -S -o /dev/null -o /dev/null -o /dev/null "http://$WWW/" \
    "http://$WWW/docs/page.html" "http://$WWW/images/logo.gif"
  pause
  get ws2 "http://$WWW/news/today.html"
  tls_get ws3 www.example.test 443
  get ws1 "http://$WWW/news/today.html" -x "http://$PROXY:3128"
  get ws2 "ftp://$FTP/pub/readme.txt"
  get ws3 "gopher://$GOPHER/1/docs"
  tls_get ws1 secure.example.test 443
  get ws2 "http://$WWW2:8000/shop/catalogue%202024.txt"
  news ws3 "
s.group('local.test')
s.article('1')"
  get ws1 "http://$WWW/via-socks.html" --proxy "socks4://alice@$SOCKS:1080"
  tls_get ws2 shop.example.test 8443
  get ws3 "http://$WWW/index.html"
  telnet_session ws2 dave "uptime"
  get ws1 "http://www.example.test/docs/page.html" -x "http://$PROXY:3128"
  printf 'Report.\n' >"$WORK/report.txt"
  get ws3 "ftp://$FTP/incoming/report.txt" -T "$WORK/report.txt"
  get ws2 "http://www.example.test/via-socks.html" --proxy "socks4a://dave@$SOCKS4A:1080"
  get ws1 "gopher://$GOPHER/0/docs/notes.txt"
  tls_get ws3 secure.example.test 443 --tlsv1.2 --tls-max 1.2
  get ws1 "http://$WWW/form?q=monitor" -d 'q=monitor'
  news ws2 "
s.group('local.general')
s.post(article('Lunch', 'Who is in?\r\n'))"
  get ws3 "http://$WWW2:8000/docs/page.html"
  get ws1 "ftp://$FTP/pub/licence.txt"
  tls_get ws2 www.example.test 443
  get ws3 "http://$WWW/images/logo.gif" -x "http://$PROXY:3128"
  get ws1 "http://$WWW/docs/page.html"
  radius acct "User-Name = dave, Acct-Status-Type = Stop, Acct-Session-Id = 0002, NAS-IP-Address = $NAS, Framed-IP-Address = $WS2, Acct-Session-Time = 300"
}

# The captures of reassembly, long heads, SLL2, FTP in clear after a refused
# AUTH TLS, and QUIC; the web ones on nginx ($NGINX).

cookie() { printf 'Cookie: session=%0*d' "$1" 7; }   # a Cookie header of about N bytes

cap_http_lossy() {
  # About 150 requests from ws4 through the lossy wire: kept-alive
  # connections of many requests and connections of one, a good share of
  # them in two or three segments (a 2 or 3 KB Cookie). The server's log
  # says which requests came through: http_lossy.targets.
  local u=http://$NGINX i urls=()
  : >$WORK/nginx-access.log
  for i in $(seq 1 40); do urls+=("$u/docs/p$i.html"); done
  in_ns ws4 curl -s -S --max-time 120 "${urls[@]}" >/dev/null || log "lossy: curl (40) failed"
  pause
  urls=()
  for i in $(seq 1 30); do urls+=("$u/docs/p$i.html?cookie=3k&n=$i"); done
  in_ns ws4 curl -s -S --max-time 120 -H "$(cookie 3000)" "${urls[@]}" >/dev/null ||
    log "lossy: curl (30, cookie) failed"
  pause
  urls=()
  for i in $(seq 1 20); do urls+=("$u/docs/p$i.html?wget=keep&n=$i"); done
  in_ns ws4 wget -q -O /dev/null -T 20 -t 3 "${urls[@]}" || log "lossy: wget (20) failed"
  pause
  urls=()
  for i in $(seq 21 40); do urls+=("$u/docs/p$i.html?wget=cookie&n=$i"); done
  in_ns ws4 wget -q -O /dev/null -T 20 -t 3 --header "$(cookie 2000)" "${urls[@]}" ||
    log "lossy: wget (20, cookie) failed"
  pause
  for i in $(seq 1 20); do
    in_ns ws4 curl -s -S -o /dev/null --max-time 20 "$u/news/today.html?single=$i" ||
      log "lossy: curl single $i failed"
  done
  for i in $(seq 1 20); do
    in_ns ws4 wget -q -O /dev/null -T 20 -t 3 --header "$(cookie 1600)" "$u/index.html?single=$i" ||
      log "lossy: wget single $i failed"
  done
  pause 1
}
post_http_lossy() {
  sed -E 's/^[^"]*"[A-Z]+ ([^ ]+) HTTP[^"]*".*/\1/' $WORK/nginx-access.log >"$OUT/http_lossy.targets"
  chown --reference="$OUT" "$OUT/http_lossy.targets"
  # Its counts, for the log of this run (the wire is not needed after this).
  kill $RELAY_PID 2>/dev/null && sleep 0.3
  log "http_lossy: $(wc -l <"$OUT/http_lossy.targets") requests logged; $(tail -1 $WORK/relay.log)"
}

cap_http_capture_miss() {
  # One kept-alive connection of 19 requests, each in a segment of its own;
  # post_http_capture_miss takes the tenth out of the file afterwards.
  local u=http://$NGINX i urls=()
  for i in $(seq 1 19); do urls+=("$u/docs/p$i.html"); done
  in_ns ws1 curl -s -S --max-time 20 "${urls[@]}" >/dev/null
  pause
}
post_http_capture_miss() {
  $PY "$HERE/pcap_tool.py" cut "$OUT/http_capture_miss.pcap" "$WORK/cut.pcap" $WS1 10
  mv "$WORK/cut.pcap" "$OUT/http_capture_miss.pcap"
  chown --reference="$OUT" "$OUT/http_capture_miss.pcap"
}

cap_http_chunked() {
  local u=http://$NGINX
  # The body holds what reads like a request; it is the POST's.
  { printf 'Minutes of the meeting.\r\n'
    printf 'GET /in-the-body.html HTTP/1.1\r\nHost: %s\r\n\r\n' $NGINX
    head -c 2400 /usr/share/common-licenses/GPL-3; } >$WORK/minutes.txt
  in_ns ws1 curl -s -S -o /dev/null --max-time 10 -H 'Transfer-Encoding: chunked' \
    --data-binary @$WORK/minutes.txt "$u/upload" \
    --next -s -S -o /dev/null "$u/docs/p1.html" --next -s -S -o /dev/null "$u/docs/p2.html" \
    --next -s -S -o /dev/null "$u/news/today.html" --next -s -S -o /dev/null "$u/images/logo.gif"
  pause
  # Python's client sends each piece as a chunk of its own; the second
  # reads like a request.
  in_ns ws1 $PY -c "
import http.client
c = http.client.HTTPConnection('$NGINX', 80, timeout=10)
def pieces():
    yield b'part one\\r\\n'
    yield b'GET /in-a-chunk.html HTTP/1.1\\r\\nHost: $NGINX\\r\\n\\r\\n'
    yield b'x' * 3000
c.request('POST', '/upload?chunks=3', body=pieces(), encode_chunked=True,
          headers={'Transfer-Encoding': 'chunked'})
c.getresponse().read()
c.request('GET', '/docs/p3.html')
c.getresponse().read()
c.close()"
  pause
  # A Content-Length body with a request line in it, then a request.
  in_ns ws1 curl -s -S -o /dev/null --max-time 10 -H 'Content-Type: text/plain' \
    --data-binary @$WORK/minutes.txt "$u/upload?length=1" --next -s -S -o /dev/null "$u/docs/p4.html"
  pause
}

cap_http_long_head() {
  # Heads of about 8, 15 and 20 KB, each followed by a request of an
  # ordinary size on the same connection.
  local u=http://$NGINX n
  for n in 8000 15000 20000; do
    in_ns ws1 curl -s -S -o /dev/null --max-time 10 -H "$(cookie $n)" "$u/docs/p$((n / 1000)).html" \
      --next -s -S -o /dev/null "$u/news/today.html?after=$n"
    pause
  done
}

cap_sll2() {
  # tcpdump -i any on the workstation: Linux's cooked header (LINUX_SLL2),
  # not Ethernet.
  local u=http://$NGINX
  in_ns ws1 curl -s -S --max-time 10 "$u/" "$u/docs/p5.html" >/dev/null
  pause
  get ws1 "$u/news/today.html"
}

cap_ftp_auth() {
  # lftp asks for AUTH TLS first; vsftpd without TLS refuses it and lftp
  # goes on in clear. lftp asks so for every login but an anonymous one:
  # told to ask for this one too, it behaves as with a named user.
  mkdir -p $WORK/lftp-home
  printf 'Sent with lftp.\n' >$WORK/lftp-up.txt
  in_ns ws1 env HOME=$WORK/lftp-home lftp -c "set net:max-retries 2; set net:timeout 10; set ftp:ssl-allow-anonymous yes;
    open ftp://$FTP; get pub/readme.txt -o $WORK/lftp-readme.txt;
    put $WORK/lftp-up.txt -o incoming/from-lftp.txt" >/dev/null
  pause
}

quic_get() {  # ws name [gtlsclient options...]: one HTTP/3 request
  local ws=$1 name=$2; shift 2
  in_ns "$ws" timeout 20 gtlsclient -q --exit-on-all-streams-close --timeout=5s "$@" \
    "$name" 443 "https://$name/" >/dev/null
  pause
}

cap_quic() {
  quic_get ws1 quic.lab.test
  quic_get ws2 media.lab.test --disable-early-data
  # A version the server does not know first: its Version Negotiation,
  # then the same request in v1.
  quic_get ws3 quic.lab.test -v 0x1a2a3a4a --preferred-versions=v1
}

# IPv6: kept-alive and separate connections, curl and wget, HTTPS with its
# name, and a dual-stack name (IPv6 chosen; asked for IPv4, the same name
# over IPv4, whose record is an IPv4 one beside the others).
pre_ipv6() { ipv6_on; start_web6; }
cap_ipv6() {
  in_ns ws1 curl -s -S -o /dev/null -o /dev/null "http://[$WWW6]/" "http://[$WWW6]/docs/page.html"
  pause
  in_ns ws1 wget -q -O /dev/null "http://[$WWW6]/news/today.html"
  pause
  get ws2 "http://[$WWW6]/index.html"
  in_ns ws1 curl -s -S -o /dev/null -k --max-time 10 \
    --resolve "secure6.example.test:443:[$TLS6]" "https://secure6.example.test/"
  pause
  get ws1 "http://dual.example.test/docs/page.html"
  in_ns ws1 wget -q -O /dev/null "http://dual.example.test/"
  pause
  get ws1 "http://dual.example.test/index.html" -4
}
post_ipv6() { ipv6_off; }

# IPv6 beyond the plain web: nginx with many requests on a connection, a
# head of three segments and a chunked body before the next request; curl
# and wget each; a ClientHello in segments of 200 bytes (the server's MSS
# toward ws2); wget's HTTPS to a dual-stack name; HTTP/3; FTP passive,
# upload and active (EPSV, EPRT); GOPHER; TELNET; the HTTP proxy, reached
# over IPv6, asked for a page and to tunnel TLS (to IPv4 servers: the
# proxy's own side is not captured); SOCKS4 to an IPv4 server through a
# SOCKS server reached over IPv6.
pre_ipv6_apps() {
  ipv6_on
  start_web6
  local a
  for a in $NGINX6 $QUIC6 $FTP6 $GOPHER6 $TELNET6 $PROXY6 $SOCKS6; do
    in_ns srv ip -6 addr add $a/64 dev eth0 nodad
    in_ns gw ip -6 neigh add $a lladdr "${MAC[srv]}" dev eth1 nud permanent
  done
  sed -e "s|listen $NGINX:80;|listen [$NGINX6]:80;|" -e "s|$WORK/nginx.pid|$WORK/nginx6.pid|" \
    -e "s|$WORK/nginx-access.log|$WORK/nginx6-access.log|" $WORK/nginx.conf >$WORK/nginx6.conf
  srv_bg nginx6 nginx -e $WORK/nginx-error.log -c $WORK/nginx6.conf
  srv_bg quic6 gtlsserver -q -d $WORK/quic-www $QUIC6 443 $WORK/quic.key $WORK/quic.crt
  sed -e "s|^listen=YES|listen=NO|" -e "s|^listen_ipv6=NO|listen_ipv6=YES|" \
    -e "s|^listen_address=.*|listen_address6=$FTP6|" $WORK/vsftpd.conf >$WORK/vsftpd6.conf
  srv_bg vsftpd6 vsftpd $WORK/vsftpd6.conf
  srv_bg gopher6 systemd-socket-activate -l "[$GOPHER6]:70" -a --inetd \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    gophernicus -h $GOPHER6 -r $WORK/gopher -nv -nf -ns -nm -na -nt -nu -nx
  srv_bg telnetd6 systemd-socket-activate -l "[$TELNET6]:23" -a --inetd \
    /usr/sbin/telnetd -h -E $WORK/login.sh
  sed -e "s|^Listen .*|Listen $PROXY6|" -e "/^Bind /d" -e "s|^Allow .*|Allow fd00:77::/64|" \
    -e "s|$WORK/tinyproxy/|$WORK/tinyproxy/v6-|" $WORK/tinyproxy.conf >$WORK/tinyproxy6.conf
  srv_bg tinyproxy6 tinyproxy -d -c $WORK/tinyproxy6.conf
  sed -e "s|^logoutput: .*|logoutput: $WORK/danted6.out|" -e "s|^internal: .*|internal: $SOCKS6 port = 1080|" \
    -e "s|^external: .*|external: $SOCKS|" -e "s|from: 10.77.0.0/16 to: 0.0.0.0/0|from: fd00:77::/64 to: 0/0|" \
    $WORK/danted.conf >$WORK/danted6.conf
  srv_bg danted6 danted -f $WORK/danted6.conf -p $WORK/danted6.pid
  wait_port "[$TELNET6]" 23
  wait_port "[$PROXY6]" 3128
  wait_port "[$SOCKS6]" 1080
  wait_port "[$NGINX6]" 80
  wait_port "[$QUIC6]" 443 udp
  wait_port "[$FTP6]" 21
  wait_port "[$GOPHER6]" 70
  printf '%s quic6.lab.test\n%s secure-dual.example.test\n%s secure-dual.example.test\n' \
    "$QUIC6" "$TLS6" "$TLS" >>"/etc/netns/${P}ws1/hosts"
  # The server's segments toward ws2 stay as they are; ws2's own are cut to
  # the 200 bytes the server's SYN-ACK allows.
  in_ns srv ip -6 route add $WS2_6/128 via $GW6_WAN advmss 200
}
cap_ipv6_apps() {
  local u="http://[$NGINX6]" i urls=()
  for i in $(seq 1 8); do urls+=("$u/docs/p$i.html"); done
  in_ns ws1 curl -s -S --max-time 10 "${urls[@]}" >/dev/null
  pause
  in_ns ws1 curl -s -S --max-time 10 -H "$(cookie 3000)" "$u/docs/p9.html?cookie=3k" \
    "$u/news/today.html?after=cookie" >/dev/null
  pause
  in_ns ws2 wget -q -O /dev/null -T 10 -t 1 "$u/docs/p10.html" "$u/docs/p11.html" \
    "$u/index.html?wget=keep"
  pause
  in_ns ws2 wget -q -O /dev/null -T 10 -t 1 --header "$(cookie 2000)" "$u/docs/p12.html?wget=cookie"
  pause
  { printf 'Minutes over IPv6.\r\n'
    printf 'GET /in-the-body.html HTTP/1.1\r\nHost: [%s]\r\n\r\n' $NGINX6
    head -c 2400 /usr/share/common-licenses/GPL-3; } >$WORK/minutes6.txt
  in_ns ws1 curl -s -S -o /dev/null --max-time 10 -H 'Transfer-Encoding: chunked' \
    --data-binary @$WORK/minutes6.txt "$u/upload" --next -s -S -o /dev/null "$u/docs/p13.html"
  pause
  in_ns ws2 curl -s -S -o /dev/null -k --max-time 10 \
    --resolve "split6.example.test:443:[$TLS6]" "https://split6.example.test/"
  pause
  in_ns ws2 curl -s -S -o /dev/null -k --max-time 10 --tlsv1.2 --tls-max 1.2 \
    --resolve "split6-tls12.example.test:443:[$TLS6]" "https://split6-tls12.example.test/"
  pause
  in_ns ws1 wget -q -O /dev/null -T 10 -t 1 --no-check-certificate "https://secure-dual.example.test/"
  pause
  quic_get ws1 quic6.lab.test
  get ws1 "ftp://[$FTP6]/pub/readme.txt"
  printf 'Sent over IPv6.\n' >"$WORK/v6 notes.txt"
  get ws1 "ftp://[$FTP6]/incoming/v6%20notes.txt" -T "$WORK/v6 notes.txt"
  get ws2 "ftp://[$FTP6]/pub/licence.txt" --ftp-port -
  get ws1 "gopher://[$GOPHER6]/1/docs"
  get ws1 "gopher://[$GOPHER6]/0/docs/about.txt"
  (sleep 1; printf 'carol\r\n'; sleep 0.4; printf 'pw\r\n'; sleep 0.4; printf 'id\r\n'; sleep 1) |
    in_ns ws2 curl -s "telnet://[$TELNET6]" >/dev/null
  pause
  get ws1 "http://www.example.test/news/today.html" -x "http://[$PROXY6]:3128"
  get ws1 "https://secure.example.test/" -k -x "http://[$PROXY6]:3128" --proxytunnel
  get ws2 "http://$WWW/via-socks.html" --proxy "socks4://alice@[$SOCKS6]:1080"
}
post_ipv6_apps() {
  in_ns srv ip -6 route del $WS2_6/128 via $GW6_WAN
  ipv6_off
}

# IPv6 under Linux's cooked header: tcpdump -i any on ws1, as sll2.
pre_ipv6_sll2() { ipv6_on; start_web6; }
cap_ipv6_sll2() {
  in_ns ws1 curl -s -S --max-time 10 "http://[$WWW6]/" "http://[$WWW6]/docs/page.html" >/dev/null
  pause
  in_ns ws1 curl -s -S -o /dev/null -k --max-time 10 \
    --resolve "secure6.example.test:443:[$TLS6]" "https://secure6.example.test/"
  pause
  in_ns ws1 wget -q -O /dev/null -T 10 -t 1 "http://dual.example.test/news/today.html"
  pause
}
post_ipv6_sll2() { ipv6_off; }

# Host names: two names on one address by HTTP Host and by TLS SNI, a
# CONNECT through the proxy, and accesses that name nothing (FTP, HTTP/1.0
# without Host) after ws1 looked their server up in DNS (dns_responder.py
# on $DNS, the only capture whose workstation asks a DNS server; the other
# names resolve from the namespaces' hosts files).
start_dns() {
  srv_bg dns $PY "$HERE/dns_responder.py" $DNS \
    files.example.test=CNAME:ftp.hosting.test ftp.hosting.test=$FTP old.example.test=$WWW
  wait_port $DNS 53 udp
}
pre_hosts() {
  cp "/etc/netns/${P}ws1/resolv.conf" "$WORK/ws1-resolv.conf"
  echo "nameserver $DNS" >"/etc/netns/${P}ws1/resolv.conf"
}
cap_hosts() {
  get ws1 "http://www.example.test/index.html"
  get ws1 "http://shop.example.test/docs/page.html" --resolve "shop.example.test:80:$WWW"
  tls_get ws1 secure.example.test 443
  tls_get ws1 shop.example.test 443
  in_ns ws2 curl -s -S -o /dev/null -k --max-time 10 -p -x "http://$PROXY:3128" \
    "https://secure.example.test/"
  pause
  in_ns ws1 curl -s -S -o /dev/null --max-time 10 "ftp://files.example.test/pub/readme.txt"
  pause
  in_ns ws1 $PY -c "
import socket
s = socket.create_connection((socket.gethostbyname('old.example.test'), 80), timeout=10)
s.sendall(b'GET /news/today.html HTTP/1.0\r\n\r\n')
while s.recv(65536): pass
"
  pause
  # ws2 asked nothing: the same server has no name for it.
  in_ns ws2 curl -s -S -o /dev/null --max-time 10 "ftp://$FTP/pub/readme.txt"
  pause
}
post_hosts() { cp "$WORK/ws1-resolv.conf" "/etc/netns/${P}ws1/resolv.conf"; }

# --- main ----------------------------------------------------------------------

CAPTURES="http http_proxy https ftp gopher telnet socks4 socks4a radius nntp demo"
NEW_CAPTURES="http_lossy http_capture_miss http_chunked http_long_head sll2 ftp_auth quic ipv6 ipv6_apps ipv6_sll2 hosts"
servers_for() {  # capture: the servers it needs
  case $1 in
    http_lossy|http_capture_miss|http_chunked|http_long_head|sll2) echo nginx ;;
    ftp_auth) echo ftp ;;
    quic) echo quic ;;
    ipv6|ipv6_sll2) echo web tls ;;
    ipv6_apps) echo web tls nginx quic ftp gopher telnet proxy socks ;;
    hosts) echo web tls proxy ftp dns ;;
    *) echo web tls proxy socks socks4a ftp gopher telnet radius news ;;
  esac
}
[ "$(id -u)" = 0 ] || { log "needs root (namespaces, tcpdump)"; exit 1; }
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  SELECTED=${ONLY:-$CAPTURES $NEW_CAPTURES}
  [ "$SELECTED" = new ] && SELECTED=$NEW_CAPTURES
  NEEDED=" "
  for c in $SELECTED; do
    declare -F "cap_$c" >/dev/null || { log "no capture $c"; exit 2; }
    NEEDED+="$(servers_for "$c") "
  done
  install_packages
  make_netns
  for s in web tls proxy socks socks4a ftp gopher telnet radius news nginx quic dns; do
    [[ $NEEDED == *" $s "* ]] && start_$s
  done
  # The article that the news captures read.
  [[ $NEEDED == *" news "* ]] && news ws3 "s.post(article('First', 'Hello.\r\n'))"
  [[ " $SELECTED " == *" http_lossy "* ]] && make_lossy_path
  for c in $SELECTED; do
    REC_NS=lan REC_IF=br0
    case $c in sll2|ipv6_sll2) REC_NS=ws1 REC_IF=any ;; esac
    if declare -F "pre_$c" >/dev/null; then "pre_$c"; fi
    record_start "$c"
    "cap_$c"
    record_stop "$c"
    if declare -F "post_$c" >/dev/null; then "post_$c"; fi
  done
  log "done: $OUT"
fi
