/* tour.rexx: every function of the RSD package, with its value.
 *
 * Run it next to a device (or the simulator) on COM1:
 *   QVTRXR_COM1=/path/to/tty LD_LIBRARY_PATH=build/lib PATH=build/bin:$PATH \
 *     regina ./examples/tour.rexx [FILE]
 * The time stamp and the session key come from another host process: here
 * the kzmsend command, through REXX's own command interface.
 */
parse arg file
if file = '' then file = 'tour-sample.txt'

call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
call Show 'InitializeRsdRxApi()', InitializeRsdRxApi()

/* The device first: nothing else works before it is set up. */
call Show "RSDSignon('early')", RSDSignon('early')          /* 19: not set up */
call Show "RSDSetup('COM1')", RSDSetup('COM1')
call Show "RSDSetup('COM9')", RSDSetup('COM9')              /* 15: no such port */
call Show "RSDSetup('COM2')", RSDSetup('COM2')              /* 0: set up already, ignored */

/* Requests that need nothing but a password. */
call Show "RSDLocalSignon('secret')", RSDLocalSignon('secret')
call Show "RSDLogonAsSup('super')", RSDLogonAsSup('super')
call Show "RSDChangeSP('newsup')", RSDChangeSP('newsup')
call Show "RSDChangeUP('newuser')", RSDChangeUP('newuser')
call Show "RSDLocalSignon('far too long')", RSDLocalSignon('far too long')  /* 18 */

/* The adapter pulled and plugged in again (the demo's simulator is told
 * to): while the device is away a call fails at once, and the first call
 * after it is back opens the line again by itself. */
ctl = value('RSDSIM_CTL', , 'ENVIRONMENT')
if ctl \= '' then do
  address system ctl 'unplug'
  call Show "RSDLocalSignon('secret')", RSDLocalSignon('secret')  /* 21: away */
  address system ctl 'replug'
  call Show "RSDLocalSignon('secret')", RSDLocalSignon('secret')  /* 0: back */
end

/* Sign-on and password change need the time stamp and the session key. */
call Show "RSDSignon('password1')", RSDSignon('password1')  /* 20: no keys yet */
address system 'kzmsend timestamp 202612221200'   /* another program: the */
address system 'kzmsend sesskey K3Y123'           /* keys go on the bus    */
call Show "RSDBlockWait(0)", RSDBlockWait(0)                /* lets them be handled */
call Show "RSDSignon('password1')", RSDSignon('password1')
call Show "RSDChangePswd('password2')", RSDChangePswd('password2')

/* File authentication: the device's code is stamped into the file. */
if stream(file, 'c', 'query exists') = '' then do
  call lineout file, 'The quick brown fox'
  call lineout file, 'jumps over the lazy dog.'
  call stream file, 'c', 'close'
end
call Show "RSDBlockWait(-1)", RSDBlockWait(-1)              /* no pause between blocks */
call Show "RSDAuth(file)", RSDAuth(file)
say left('', 34) '  'file 'now begins with' left(linein(file, 1), 8)
call stream file, 'c', 'close'

/* Another program passes its own frame through the device: the request
 * waits on the bus and is handled during this procedure's next call. */
esc = '1b'x
frame = esc'~~A}~G0202612221200}~G3K3Y123}~{a message of another program}'esc'~~}'
address system 'kzmsend authenticate' c2x(frame) '> kzmsend.out 2>&1 &'
address system 'sleep 0.3'
call Show "RSDBlockWait(-1)", RSDBlockWait(-1)              /* handles the request */
address system 'sleep 0.3'
say left('kzmsend authenticate ...', 34) '->' linein('kzmsend.out')

/* Reset withdraws the keys again. */
call Show "RSDReset()", RSDReset()
call Show "RSDSignon('password1')", RSDSignon('password1')  /* 20 again */
exit 0

Show: procedure
  parse arg call, value
  say left(call, 34) '->' value
  return
