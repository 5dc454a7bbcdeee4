/* The local sign-on in pure REXX: the command written with CHAROUT and the
 * reply read with CHARIN, one character at a time up to its CR, on the tty
 * itself.  REXX cannot set the line, so stty makes it raw first, with
 * reads that wait for at least one byte (CHARIN takes a read of nothing
 * for the end of the stream).  There is no time limit: CHARIN waits for as
 * long as the device is silent.
 *
 *   stream.rexx OUT DEVICE WARM CALLS
 *
 * OUT receives the same lines as from system.rexx, "task" lines too.
 */
numeric digits 20
parse arg out dev warm calls
address system 'stty -F' dev 'raw -echo min 1 time 0 9600 </dev/null'
if rc \= 0 then do
  call lineout 'stderr', 'stream.rexx: stty failed on' dev
  exit 1
end
if stream(dev, 'c', 'open both') \= 'READY:' then do
  call lineout 'stderr', 'stream.rexx: cannot open' dev
  exit 1
end
frame = '1b'x || '~~Q}~{  secret}'
call time 'R'
do i = 1 to warm
  call Exchange
end
bad = 0
cpu0 = Cpu()
do i = 1 to calls
  t0 = time('E')
  v = Exchange()
  t.i = (time('E') - t0) * 1000000000
  if substr(v, 1, 6) \== '1b'x || '~~000' then bad = bad + 1
end
cpu1 = Cpu()
call stream dev, 'c', 'close'

do i = 1 to calls
  call lineout out, 't' format(t.i, , 0)
end
call lineout out, 'value' c2x(v)
call lineout out, 'bad' bad
call lineout out, 'cpu' cpu0 cpu1
call lineout out
parse source . . me
address system '"'left(me, lastpos('/rexx/', me))'tasks.sh" $PPID "'out'"'
exit 0

Exchange:
  call charout dev, frame
  reply = ''
  do until c == '0d'x
    c = charin(dev)
    reply = reply || c
  end
  return reply

Cpu: procedure
  f = '/proc/self/schedstat'
  l = linein(f)
  call stream f, 'c', 'close'
  return word(l, 1)
