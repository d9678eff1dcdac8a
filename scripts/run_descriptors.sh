# Sourced by the scripts of the local run. close_inherited_descriptors
# closes every descriptor above 2 that the caller handed down (make's job
# pipes, a caller's held lock, a harness's pipes): the programs a run starts
# keep only their standard ones, so none of them holds what its caller
# opened after the caller ended.
close_inherited_descriptors() {
  local fd
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    # 255: the descriptor bash reads its script from.
    case "$fd" in 0 | 1 | 2 | 255 | *[!0-9]*) continue ;; esac
    eval "exec $fd>&-" 2>/dev/null
  done
}
