# Sourced by the scripts that run Node. The pinned Node trusts only the CA list built into it,
# so behind a proxy or a company's TLS inspection, whose CA is in the system store, its npm
# fails where Debian's own Node and tools pass: it is handed the system bundle as well. A value
# the user set is kept.
system_ca_bundle=/etc/ssl/certs/ca-certificates.crt
if [[ -z ${NODE_EXTRA_CA_CERTS:-} && -r $system_ca_bundle ]]; then
  export NODE_EXTRA_CA_CERTS=$system_ca_bundle
fi
