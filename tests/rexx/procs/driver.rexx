/* A REXX procedure driven line by line from its standard input, so that a
 * test can change the device between two calls of one interpreter process.
 *   NAME|A|B              call NAME with the arguments A and B; prints
 *                         "NAME => VALUE", or "NAME !! SYNTAX n"
 *   loop N WANT NAME|A    calls NAME(A) N times; prints "loop N bad B last V":
 *                         B values differed from WANT, V is the last value
 *   !COMMAND              a shell command; prints "! rc N"
 *   quit                  ends the procedure
 * Every answer is one line.
 */
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
do forever
  line = linein()
  if line = 'quit' then leave
  if line = '' then do
    if lines() = 0 then leave
    iterate
  end
  if left(line, 1) = '!' then do
    address system substr(line, 2)
    say '! rc' rc
    iterate
  end
  if word(line, 1) = 'loop' then do
    parse var line . count want call
    parse var call name '|' arg1
    bad = 0
    value = ''
    interpret 'do count; value =' name'(arg1); if value \== want then bad = bad + 1; end'
    say 'loop' count 'bad' bad 'last' value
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
