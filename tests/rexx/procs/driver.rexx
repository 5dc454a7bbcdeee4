/* Runs one REXX function call for each input line and prints its value.
 *   NAME            a call without arguments
 *   NAME|A|B        a call with the arguments A and B ("NAME|" passes one empty one)
 *   !COMMAND        a shell command, through REXX's command interface
 * Each call prints "NAME => VALUE", or "NAME !! SYNTAX n" when the
 * interpreter refused the call; a command prints "! rc N".
 */
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
do while lines() > 0
  line = linein()
  if line = '' then iterate
  if left(line, 1) = '!' then do
    address system substr(line, 2)
    say '! rc' rc
    iterate
  end
  call RunOne line
end
exit 0

RunOne: procedure
  parse arg line
  signal on syntax name Refused
  parse var line name '|' rest
  args = ''
  n = 0
  if pos('|', line) > 0 then do
    do forever
      n = n + 1
      if pos('|', rest) = 0 then do
        a.n = rest
        leave
      end
      parse var rest a.n '|' rest
    end
  end
  do i = 1 to n
    if i > 1 then args = args','
    args = args'a.'i
  end
  interpret 'value =' name'('args')'
  say name '=>' value
  return
Refused:
  say name '!! SYNTAX' rc
  return
