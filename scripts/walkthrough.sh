#!/usr/bin/env bash
# The README's walk-through ("Managing replication"), command for command:
# two disks made with qemu-img, the gateway peer, the daemon, a CG of both
# disks, a VM writing to them, the CG's state, each replica compared with its
# disk, the CG removed.  The end-to-end test tests/e2e/walkthrough_test.cpp
# runs it and checks that every command of the README's walk-through is here,
# in the same order; the lines marked "(script only)" are checks and clean-up
# that a person pasting the commands does by eye.
#   scripts/walkthrough.sh              with the programs of build/bin
#   ZU_BIN=DIR scripts/walkthrough.sh   with those of another build
# Everything lives under a fresh folder of $TMPDIR (default /tmp), removed at
# the end, and every program started is stopped, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

B=$PWD/build/bin
B=${ZU_BIN:-$B}  # (script only)
export ZU_ROOT=$(mktemp -d)
cd $ZU_ROOT

pids=()  # (script only) the programs started, stopped by pid at the end
finish() {  # (script only)
  status=$?
  trap - EXIT INT TERM
  exec 3>&-
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for f in gateway.out iofilterd.out vmx.out; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    for f in scratch/log/iofilterd.log scratch/log/vmx.log; do  # the daemon's and the filter's own logs
      [ -f "$f" ] && { echo "--- $f"; grep -v " DEBUG" "$f" | tail -n 60; }
    done
    echo "walkthrough: FAILED (status $status)"
  fi
  cd /
  rm -rf "$ZU_ROOT"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

wait_for() {  # FILE TEXT PID: waits (30 s at most) for a line of FILE holding TEXT, while PID runs
  for i in $(seq 300); do
    grep -qs "$2" "$1" && return 0
    kill -0 $3 2>/dev/null || { grep -qs "$2" "$1" && return 0; cat "$1"; echo "process $3 has ended"; return 1; }
    sleep 0.1
  done
  echo "no \"$2\" in $1 after 30 s"; return 1
}
uuid() { cat /proc/sys/kernel/random/uuid; }
vmdk_id() {  # DESCRIPTOR: the disk's VMDK_ID, its ddb.uuid as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
  sed -n 's/^ddb\.uuid *= *"\(.*\)"/\1/p' "$1" | tr -d ' {}-' | tr A-F a-f |
    sed 's/^\(........\)\(....\)\(....\)\(....\)/\1-\2-\3-\4-/'
}

# 1. Two disks of 64 MiB, each with a disk id of its own.
for d in disk0 disk1; do
  qemu-img create -q -f vmdk -o subformat=monolithicFlat $d.vmdk 64M
  echo "ddb.uuid = \"$(uuid)\"" >> $d.vmdk
done
VMDK0=$(vmdk_id disk0.vmdk)
VMDK1=$(vmdk_id disk1.vmdk)
echo "disk0 $VMDK0, disk1 $VMDK1"

# 2. The gateway peer, on a free port of the loopback.
$B/zu-gateway --listen 127.0.0.1:0 --replica-dir $ZU_ROOT/replicas > gateway.out 2>&1 &
GW_PID=$!
pids+=($GW_PID)  # (script only)
wait_for gateway.out "listening on" $GW_PID
GW_PORT=$(sed -n 's/^zu-gateway: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' gateway.out)

# 3. The daemon.
$B/iofilterd > iofilterd.out 2>&1 &
D_PID=$!
pids+=($D_PID)  # (script only)
wait_for iofilterd.out "iofilterd: ready" $D_PID

# 4. The CG: the VM, the CG and one replication unit per disk.
VM=$(uuid)
CG=$(uuid)
RU0=$(uuid)
RU1=$(uuid)
cat > cg.conf <<EOF
CG_START
    CG_ID = $CG
    VM_UUID = $VM
    VM_PATH_FILE = $ZU_ROOT/vm-one.vmx
    VM_VCPU = 2
    VM_MEMORY_MB = 2048
    LOCAL_CG_ID = $(uuid)
    GATEWAY_IP = 127.0.0.1
    GATEWAY_PORT = $GW_PORT
    RU_COUNT = 2
    RU_START
        RU_ID = $RU0
        VMDK_ID = $VMDK0
        VMDK_PATH = $ZU_ROOT/disk0.vmdk
        RU_SIZE = 67108864
    RU_END
    RU_START
        RU_ID = $RU1
        VMDK_ID = $VMDK1
        VMDK_PATH = $ZU_ROOT/disk1.vmdk
        RU_SIZE = 67108864
    RU_END
CG_END
EOF
$B/cim-invoke add_cg payload=@cg.conf vm_instance_uuid=$VM cgid=$CG vm_name=vm-one

# 5. The VM: vmx opens both disks and takes its commands from a pipe.
mkfifo vmx.in
$B/vmx --vm-uuid $VM --commands vmx.in disk0.vmdk disk1.vmdk > vmx.out 2>&1 &
VMX_PID=$!
pids+=($VMX_PID)  # (script only)
exec 3<> vmx.in
wait_for vmx.out "vmx: ready" $VMX_PID
echo "workload disk0.vmdk rand 4k-64k 4 300" >&3
echo "workload disk1.vmdk seq 64k 4 300" >&3
echo "wait-idle" >&3
wait_for vmx.out "ok workloads" $VMX_PID
wait_for gateway.out "marker FULL_SYNC_END" $GW_PID
cat vmx.out

# 6. The running CGs, and this one.
$B/cim-invoke get_cg_list
$B/cim-invoke get_cg_info cgid=$CG

# 7. Each replica against its disk, once the gateway has caught up.
for i in $(seq 60); do cmp -s disk0-flat.vmdk replicas/$RU0.img && cmp -s disk1-flat.vmdk replicas/$RU1.img && break; sleep 1; done
cmp disk0-flat.vmdk replicas/$RU0.img
cmp disk1-flat.vmdk replicas/$RU1.img
echo "both replicas equal their disks"  # (script only)

# 8. The VM stops, the CG goes, then the daemon and the gateway.
echo quit >&3
wait $VMX_PID
$B/cim-invoke del_cg vm_instance_uuid=$VM cgid=$CG
kill $D_PID $GW_PID
wait $D_PID $GW_PID
cd
rm -rf $ZU_ROOT
