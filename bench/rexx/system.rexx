/* The library's side of the benchmarks: its REXX functions called from a
 * procedure, each call timed with TIME('E') (microseconds in Regina), and
 * the processor time of the process read from /proc/self/schedstat
 * (nanoseconds on a processor, user and system time together) right
 * before and right after the timed calls.
 *
 *   system.rexx OUT local WARM CALLS
 *       RSDLocalSignon('secret'), WARM calls untimed, then CALLS timed
 *   system.rexx OUT signon NOTIFY TS KEY WARM CALLS
 *       the time stamp and the session key, then RSDSignon('secret')
 *   system.rexx OUT silent
 *       one RSDLocalSignon('secret') that the device does not answer
 *   system.rexx OUT auth NOTIFY TS KEY FILE
 *       the time stamp and the session key, RSDBlockWait(-1), one RSDAuth(FILE)
 *   system.rexx OUT pacedauth NOTIFY TS KEY WAIT FILE
 *       the same with RSDBlockWait(WAIT)
 *
 * NOTIFY names who delivers the notifications: kzmsend (the bus client on
 * the PATH) or host (BenchNotify of bench_rexxhost, another process of the
 * same kernel).  OUT receives one line "t NANOSECONDS" per timed call, then
 * "value V" with the last call's value, "bad N" with the number of calls
 * whose value was not the expected one, "cpu BEFORE AFTER" and "peak KB",
 * the process's peak resident set, then "task TID CPUS" for each of its
 * threads (bench/tasks.sh).
 */
numeric digits 20
parse arg out mode rest
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
if InitializeRsdRxApi() <> 0 then call Fail 'InitializeRsdRxApi failed'
r = RSDSetup('COM1')
if r <> 0 then call Fail 'RSDSetup gave' r
call time 'R'

select
  when mode = 'local' then do
    parse var rest warm calls
    do i = 1 to warm
      call RSDLocalSignon 'secret'
    end
    bad = 0
    cpu0 = Cpu()
    do i = 1 to calls
      t0 = time('E')
      v = RSDLocalSignon('secret')
      t.i = (time('E') - t0) * 1000000000
      if v \== '0' then bad = bad + 1
    end
    cpu1 = Cpu()
  end
  when mode = 'signon' then do
    parse var rest notify ts key warm calls
    call Notify notify, ts, key
    call RSDBlockWait 0 /* the notifications are handled during this call */
    do i = 1 to warm
      call RSDSignon 'secret'
    end
    bad = 0
    cpu0 = Cpu()
    do i = 1 to calls
      t0 = time('E')
      v = RSDSignon('secret')
      t.i = (time('E') - t0) * 1000000000
      if length(v) \= 38 then bad = bad + 1
    end
    cpu1 = Cpu()
  end
  when mode = 'silent' then do
    calls = 1
    cpu0 = Cpu()
    t0 = time('E')
    v = RSDLocalSignon('secret')
    t.1 = (time('E') - t0) * 1000000000
    cpu1 = Cpu()
    bad = (v \== '21')
  end
  when mode = 'auth' | mode = 'pacedauth' then do
    if mode = 'auth' then do
      parse var rest notify ts key file
      wait = -1 /* no pause before the writes */
    end
    else parse var rest notify ts key wait file
    call Notify notify, ts, key
    call RSDBlockWait wait /* the notifications are handled during this call */
    calls = 1
    cpu0 = Cpu()
    t0 = time('E')
    v = RSDAuth(file)
    t.1 = (time('E') - t0) * 1000000000
    cpu1 = Cpu()
    bad = (v \== ts)
  end
  otherwise call Fail 'unknown mode' mode
end

do i = 1 to calls
  call lineout out, 't' format(t.i, , 0)
end
call lineout out, 'value' v
call lineout out, 'bad' bad
call lineout out, 'cpu' cpu0 cpu1
call lineout out, 'peak' Peak()
call lineout out
call Tasks out
exit 0

/* Where every thread of this process may run, for the bench to check. */
Tasks: procedure
  parse source . . me
  address system '"'left(me, lastpos('/rexx/', me))'tasks.sh" $PPID "'arg(1)'"'
  return

/* Nanoseconds this process has spent on a processor. */
Cpu: procedure
  f = '/proc/self/schedstat'
  l = linein(f)
  call stream f, 'c', 'close'
  return word(l, 1)

/* The peak resident set of this process in kB (VmHWM).  It counts from the
 * program's start only, unlike the peak that wait4 reports, which also
 * holds the parent's pages from before the exec. */
Peak: procedure
  f = '/proc/self/status'
  peak = ''
  do 200 while peak = '' /* LINES() knows no length for a file of /proc */
    parse value linein(f) with name ':' kb 'kB'
    if name = 'VmHWM' then peak = word(translate(kb, ' ', '09'x), 1)
  end
  call stream f, 'c', 'close'
  return peak

Notify: procedure
  parse arg how, ts, key
  if how = 'host' then do
    r = BenchNotify(ts, key)
    if r \== '0' then call Fail 'BenchNotify:' r
  end
  else do
    address system 'kzmsend timestamp' ts
    if rc \= 0 then call Fail 'kzmsend timestamp: rc' rc
    address system 'kzmsend sesskey' key
    if rc \= 0 then call Fail 'kzmsend sesskey: rc' rc
  end
  return

Fail:
  call lineout 'stderr', 'system.rexx:' arg(1)
  exit 1
