from halvern.stage_runner import main
main()
