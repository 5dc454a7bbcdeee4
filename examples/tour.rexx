/* tour.rexx: every function of the RSD package, with its value.
 *
 * Run it next to a device (or the simulator) on COM1:
 *   QVTRXR_COM1=/path/to/tty REGINA_ADDON_DIR=build/lib LD_LIBRARY_PATH=build/lib \
 *     PATH=build/bin:$PATH regina ./examples/tour.rexx [FILE]
 * The time stamp and the session key come from another host process: here
 * the kzmsend command, through REXX's own command interface.
 */
parse arg file
if file = '' then file = 'tour-sample.txt'

/* Without the package every call below would give an empty value (and the
 * shell "RSDSETUP: not found"): stop at once, saying why. */
rc = RxFuncAdd('InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI')
if rc \= 0 then do
  if rc = 40 then say 'qvtrxr is not found: see REGINA_ADDON_DIR'
  else if rc = 60 then say 'qvtrxr needs regina: this interpreter loads no packages'
  else say 'RxFuncAdd of qvtrxr:' rc
  exit 1
end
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
  say '(the adapter is pulled)'
  call Show "RSDLocalSignon('secret')", RSDLocalSignon('secret')  /* 21: away */
  address system ctl 'replug'
  say '(and plugged in again)'
  call Show "RSDLocalSignon('secret')", RSDLocalSignon('secret')  /* 0: back */
end

/* Sign-on and password change need the time stamp and the session key.
 * Another program delivers them over the bus.  They are secrets, and a
 * command line is every user's to read, so kzmsend takes them on its
 * standard input ('-'). */
call Show "RSDSignon('password1')", RSDSignon('password1')  /* 20: no keys yet */
stamp.0 = 1; stamp.1 = '202612221200'
key.0 = 1;   key.1 = 'K3Y123'
address system 'kzmsend --wait timestamp -' with input stem stamp.  /* queued when */
address system 'kzmsend --wait sesskey -' with input stem key.      /* it returns  */
call Show "RSDSignon('password1')", RSDSignon('password1')
call Show "RSDChangePswd('password2')", RSDChangePswd('password2')
/* What the process says of itself, to any program of this user. */
address system 'kzmsend status'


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

/* Another program passes its own frame through the device: the kernel
 * serves it while this procedure waits for the command.  The frame (one A
 * command, nothing else) goes on kzmsend's standard input, in hex. */
esc = '1b'x
frame = esc'~~A}~G0202612221200}~G3K3Y123}~{a message of another program}'esc'~~}'
hex.0 = 1; hex.1 = c2x(frame)
address system 'kzmsend authenticate - > kzmsend.out 2>&1' with input stem hex.
say left('kzmsend authenticate ...', 34) '->' linein('kzmsend.out')

/* Reset withdraws the keys again. */
call Show "RSDReset()", RSDReset()
call Show "RSDSignon('password1')", RSDSignon('password1')  /* 20 again */
exit 0

Show: procedure
  parse arg call, value
  say left(call, 34) '->' value
  return
