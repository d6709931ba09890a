# The fuzz targets: <name>_fuzz.cpp in this folder, and the libraries each
# links besides the fuzz support.  Shared by the fuzz build (fuzz/) and the
# ordinary build's replay of the targets' inputs (tests/).
set(ZU_FUZZ_TARGETS
  cg_text
  vmdk_file
  todo_file
  cg_state_file
  tunables
  descriptor
  gw_reply
  ring
  cim_request
  provider_args
  li_daemon
  li_filter
  sidecar)
set(ZU_FUZZ_LIBS_cg_text zu_common)
set(ZU_FUZZ_LIBS_vmdk_file zu_filter_core)
set(ZU_FUZZ_LIBS_todo_file zu_common)
set(ZU_FUZZ_LIBS_cg_state_file zu_common)
set(ZU_FUZZ_LIBS_tunables zu_common)
set(ZU_FUZZ_LIBS_descriptor vmiof)
set(ZU_FUZZ_LIBS_gw_reply zu_fuzz_daemon)
set(ZU_FUZZ_LIBS_ring zu_fuzz_daemon)
set(ZU_FUZZ_LIBS_cim_request zu_fuzz_daemon)
set(ZU_FUZZ_LIBS_provider_args cimbroker)
set(ZU_FUZZ_LIBS_li_daemon zu_fuzz_daemon)
set(ZU_FUZZ_LIBS_li_filter zu_fuzz_filter)
set(ZU_FUZZ_LIBS_sidecar zu_fuzz_filter)
