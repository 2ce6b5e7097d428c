# shellcheck shell=bash
# Sourced by the benchmarks: a throwaway CA and a server certificate it
# issued, both ECDSA P-256 and good for two days.
#   make_test_ca DIR CA_NAME SERVER_CN SUBJECT_ALT_NAMES
# writes DIR/ca.pem, DIR/ca.key, DIR/server.pem and DIR/server.key.
make_test_ca() {
  local dir=$1 ca_name=$2 server_cn=$3 san=$4
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=$ca_name" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=$server_cn" 2>/dev/null
  printf '%s\n' "subjectAltName=$san" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}
