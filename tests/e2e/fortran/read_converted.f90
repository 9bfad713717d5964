! Reads a file converted by Tessarin as this compiler's own sequential
! unformatted file and checks every value against the formulas the test
! used to build the source. Prints one line and exits with 0 when all is
! right; names the first wrong value and stops with status 1 otherwise.
!
! Records, in order:
!   1  integer ia(1000),           ia(i) = 1000003*i - 500000000
!   2  nothing (a zero-length record)
!   3  double precision da(3000),  da(i) = i/7 - 200
!   4  double precision big(600000), big(i) = 1/i + i   (over 4 MiB)
!   5  integer n = 7, then double precision x(7), x(k) = -0.5*k
program read_converted
  implicit none
  integer, parameter :: dp = kind(1.0d0)
  integer, parameter :: unit = 10
  integer :: ia(1000)
  real(dp) :: da(3000)
  real(dp), allocatable :: big(:)
  real(dp) :: x(7)
  integer :: i, n, ios, probe, pass
  character(len=4096) :: path

  if (command_argument_count() /= 1) call fail('usage: read_converted FILE')
  call get_command_argument(1, path)
  allocate(big(600000))

  open(unit, file=trim(path), access='sequential', form='unformatted', &
       status='old', action='read', iostat=ios)
  if (ios /= 0) call fail('cannot open the converted file')

  ! Forward through every record.
  read(unit, iostat=ios) ia
  if (ios /= 0) call fail('record 1 cannot be read')
  do i = 1, size(ia)
    if (ia(i) /= 1000003 * i - 500000000) call fail('record 1 value wrong')
  end do

  ! A zero-length record holds nothing: asking it for one integer must fail.
  read(unit, iostat=ios) probe
  if (ios == 0) call fail('record 2 is not empty')
  backspace(unit)
  read(unit, iostat=ios)
  if (ios /= 0) call fail('record 2 cannot be skipped')

  do pass = 1, 2
    read(unit, iostat=ios) da
    if (ios /= 0) call fail('record 3 cannot be read')
    do i = 1, size(da)
      if (da(i) /= real(i, dp) / 7.0_dp - 200.0_dp) &
        call fail('record 3 value wrong')
    end do

    read(unit, iostat=ios) big
    if (ios /= 0) call fail('record 4 cannot be read')
    do i = 1, size(big)
      if (big(i) /= 1.0_dp / real(i, dp) + real(i, dp)) &
        call fail('record 4 value wrong')
    end do

    read(unit, iostat=ios) n, x
    if (ios /= 0) call fail('record 5 cannot be read')
    if (n /= 7) call fail('record 5 count wrong')
    do i = 1, 7
      if (x(i) /= -0.5_dp * real(i, dp)) call fail('record 5 value wrong')
    end do

    if (pass == 1) then
      ! Nothing follows the last record.
      read(unit, iostat=ios) probe
      if (.not. is_iostat_end(ios)) call fail('data after record 5')
      ! Stepping back uses each record's trailing length: back over the
      ! end, records 5, 4 and 3, then read them again.
      backspace(unit)
      do i = 1, 3
        backspace(unit, iostat=ios)
        if (ios /= 0) call fail('cannot step back over a record')
      end do
    end if
  end do

  close(unit)
  print '(a)', 'converted file verified: 5 records'

contains

  subroutine fail(message)
    character(len=*), intent(in) :: message
    write(*, '(a)') 'FAILED: ' // message
    stop 1
  end subroutine fail

end program read_converted
