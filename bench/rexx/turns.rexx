/* The procedure of the turns benchmarks: it sets the device up, says so,
 * and then makes two calls, each when the benchmark lets it go: a short one
 * that other programs' requests came before, timed, and a long one during
 * which other programs are told their verdicts.
 *
 *   turns.rexx FIFO RESULT
 *       RESULT receives "ready", then "waited SECONDS CODE" of the first
 *       call and "long CODE" of the second; each call waits for a line
 *       written to the named pipe FIFO.
 */
parse arg fifo out
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
if InitializeRsdRxApi() <> 0 then exit 2
if RSDSetup('COM1') <> 0 then exit 3
call lineout out, 'ready'
call stream out, 'c', 'close'
address system 'read line <' fifo
call time 'R'
r = RSDLocalSignon('secret')
call lineout out, 'waited' time('E') r
call stream out, 'c', 'close'
address system 'read line <' fifo
r = RSDLogonAsSup('super')
call lineout out, 'long' r
call stream out, 'c', 'close'
exit 0
