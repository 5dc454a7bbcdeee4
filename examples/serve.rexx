/* serve.rexx: keeps an RSD set up, and its authentication service
 * answering the other programs of the host, until it is stopped.
 *
 * The procedure of the service qvtrxr@NAME, unless the site has one of its
 * own in /etc/qvtrxr/NAME.rexx.  By hand, against the device that
 * QVTRXR_COM1 names:
 *   QVTRXR_COM1=/dev/rsd-main regina /usr/share/qvtrxr/serve.rexx
 *
 * It sets the device up on COM1, and while the device is not there (not
 * plugged in, off, not answering) tries again after a pause that doubles
 * up to 30 s.  Then it sleeps: the library serves the requests of other
 * programs on its bus all the while.  An adapter pulled and plugged in
 * again needs nothing: the next exchange opens the line again.  Every
 * 10 s it looks whether the library's process is still there (24 says it
 * failed and was ended); if not, it makes the process again and sets the
 * device up again.  SIGTERM (systemctl stop), SIGINT and SIGHUP end it
 * with exit status 0, within a moment, whatever it is doing.
 */
signal on halt name Stop

rc = RxFuncAdd('InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI')
if rc \= 0 then do
  if rc = 40 then call Fail 'qvtrxr is not found: see REGINA_ADDON_DIR'
  if rc = 60 then call Fail 'qvtrxr needs regina: this interpreter loads no packages'
  call Fail 'RxFuncAdd of qvtrxr:' rc
end
/* Regina's own sleep, which a signal ends at once. */
if RxFuncAdd('SysSleep', 'regutil', 'SysSleep') \= 0 then
  call Fail "regutil's SysSleep is not found (the package libregina3)"

port = 'COM1'
look = 10              /* seconds between looks at the process */
do forever
  call SetUp
  do while RSDBlockWait(500) = 0
    call SysSleep look
  end
  say 'serve: the library''s process has failed; it is made again'
end

/* The process, and the device set up on it, trying again until it is. */
SetUp:
  if InitializeRsdRxApi() \= 0 then nop  /* -1: there is one already */
  pause = 1
  do forever
    code = RSDSetup(port)
    if code = 0 then leave
    if pause = 1 then
      say 'serve: RSDSetup('port') gives' code'; trying again, every' 30 's at most'
    call SysSleep pause
    pause = min(2 * pause, 30)
  end
  say 'serve: the device on' port 'is set up; serving'
  return

Fail:
  call lineout '<stderr>', 'serve:' arg(1)
  exit 1

Stop:
  say 'serve: stopped'
  exit 0
