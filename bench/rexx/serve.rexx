/* The RXR process of the service benchmarks: it sets the device up, says
 * so, and then stays idle in a shell command until the benchmark lets it
 * go, while other programs use its authentication service.
 *
 *   serve.rexx READY FIFO
 *       READY receives the line "ready" once the device is set up; the
 *       procedure ends when a line is written to the named pipe FIFO.
 */
parse arg ready fifo
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
if InitializeRsdRxApi() <> 0 then exit 2
if RSDSetup('COM1') <> 0 then exit 3
call lineout ready, 'ready'
call stream ready, 'c', 'close'
address system 'read line <' fifo
exit 0
